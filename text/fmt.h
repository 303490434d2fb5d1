// Short display texts for amounts (koinu), durations, dates and addresses, and the
// typed-amount parser. None keeps state, allocates or locks; each writes at most `size`
// bytes including the terminator into the caller's buffer and cuts a text that does not
// fit. Texts do not depend on the process locale.
#pragma once
#include <cstddef>
#include <cstdint>

void fmt_thousands(char *buf, size_t size, int64_t value);     // "-1,234,567"
void fmt_amount(char *buf, size_t size, int64_t koinu);        // "1,234.56789012"
void fmt_amount_p(char *buf, size_t size, int64_t koinu);      // "Ꝟ 1.5"
void fmt_amount_sp(char *buf, size_t size, int64_t koinu);     // "1.5 Ꝟ"
void fmt_amount4_sp(char *buf, size_t size, int64_t koinu);    // four decimals, "1.2346 Ꝟ"
void fmt_addr_short(char *buf, size_t size, const char *text); // "LbcdXY…vwxyz"
void fmt_days_left(char *buf, size_t size, int64_t seconds);   // "3d", "5h", "12m"
void fmt_hms(char *buf, size_t size, int64_t seconds);         // "27:03:09"
void fmt_date_short(char *buf, size_t size, int64_t unix_time); // "jan 5" (local time)
void fmt_date_long(char *buf, size_t size, int64_t unix_time);  // "jan 5, 2026"
void fmt_kcount(char *buf, size_t size, int64_t n);            // "999", "1.9k", "12k"
void fmt_time_hm(char *buf, size_t size, int64_t unix_time);   // "09:41" (local time)
void fmt_bytes_kb(char *buf, size_t size, int64_t bytes);      // "512 KB", "1.5 MB"

// One word of a command a user pastes into a POSIX shell: the text as it is when every byte
// is one a shell takes literally, else in single quotes with each ' as '\''. Returns 1, or 0
// with "" written when the quoted text does not fit (a cut word would name something else).
int fmt_shell_word(char *buf, size_t size, const char *text);

// A typed amount in coins: digits, optionally "." and one to eight digits. Returns 1 and
// stores the koinu, or 0 leaving *out untouched.
int fmt_parse_amount(const char *text, int64_t *out);
