#include "text/fmt.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <locale.h>

namespace {

constexpr int64_t COIN = 100000000;

// Drops a UTF-8 sequence that a cut left incomplete at the end of buf[0..len).
size_t utf8_trim(char *buf, size_t len) {
    size_t start = len;
    while (start > 0 && ((unsigned char)buf[start - 1] & 0xC0) == 0x80)
        start--;
    if (start == 0)
        return len; // no lead byte: leave it as it is
    unsigned char lead = (unsigned char)buf[start - 1];
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > 1 && len - (start - 1) < need) {
        buf[start - 1] = 0;
        return start - 1;
    }
    return len;
}

// Bounded printing; a cut text never ends inside a UTF-8 character.
__attribute__((format(printf, 3, 4))) void put(char *buf, size_t size, const char *fmt, ...) {
    if (!buf || size == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (n < 0) {
        buf[0] = 0;
        return;
    }
    if ((size_t)n >= size)
        utf8_trim(buf, size - 1);
}

// Digits of `digits` (as "%lld" prints them) with "," between groups of three. A comma is
// written only together with the digit after it, and the minus sign is never followed by
// one; copying stops where the next piece and the terminator would not fit.
void group(char *buf, size_t size, const char *digits) {
    if (!buf || size == 0)
        return;
    if (size < 3) {
        buf[0] = 0;
        return;
    }
    size_t len = std::strlen(digits), o = 0;
    for (size_t i = 0; i < len; i++) {
        bool comma = i > 0 && (len - i) % 3 == 0 && buf[o - 1] != '-';
        if (o + (comma ? 2 : 1) + 1 > size)
            break;
        if (comma)
            buf[o++] = ',';
        buf[o++] = digits[i];
    }
    buf[o] = 0;
}

// An amount given as whole coins and a remainder of the same sign (|rem| < COIN), so that
// rounded values one step past the signed 64-bit range still print.
void amount_parts(char *buf, size_t size, int64_t whole, int64_t rem) {
    char digits[32], grouped[32], frac[24];
    std::snprintf(digits, sizeof digits, "%lld", (long long)whole);
    group(grouped, sizeof grouped, digits);
    const char *sign = (whole == 0 && rem < 0) ? "-" : "";
    int64_t r = rem < 0 ? -rem : rem;
    if (r == 0) {
        put(buf, size, "%s%s", sign, grouped);
        return;
    }
    std::snprintf(frac, sizeof frac, "%08lld", (long long)r);
    size_t n = std::strlen(frac);
    while (n > 1 && frac[n - 1] == '0')
        frac[--n] = 0;
    put(buf, size, "%s%s.%s", sign, grouped, frac);
}

// The C locale, whatever setlocale the process (or GTK) has made.
locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return loc;
}

// Lower-case month abbreviation of the local time `t`, at most 7 bytes cut at a UTF-8
// boundary. 0 when the time cannot be broken down.
int month_word(int64_t unix_time, char out[8], struct tm *tm) {
    time_t t = (time_t)unix_time;
    if (!localtime_r(&t, tm))
        return 0;
    char word[64];
    size_t n = 0;
    locale_t loc = c_locale();
    if (loc)
        n = strftime_l(word, sizeof word, "%b", tm, loc);
    if (n == 0)
        word[0] = 0;
    if (n > 7)
        n = utf8_trim(word, 7);
    word[n] = 0;
    for (size_t i = 0; i < n; i++)
        if (word[i] >= 'A' && word[i] <= 'Z')
            word[i] = (char)(word[i] - 'A' + 'a');
    std::memcpy(out, word, n + 1);
    return 1;
}

} // namespace

void fmt_thousands(char *buf, size_t size, int64_t value) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%lld", (long long)value);
    group(buf, size, digits);
}

void fmt_amount(char *buf, size_t size, int64_t koinu) {
    amount_parts(buf, size, koinu / COIN, koinu % COIN);
}

void fmt_amount_p(char *buf, size_t size, int64_t koinu) {
    char a[48];
    fmt_amount(a, sizeof a, koinu);
    put(buf, size, "Ꝟ %s", a);
}

void fmt_amount_sp(char *buf, size_t size, int64_t koinu) {
    char a[48];
    fmt_amount(a, sizeof a, koinu);
    put(buf, size, "%s Ꝟ", a);
}

void fmt_amount4_sp(char *buf, size_t size, int64_t koinu) {
    // (koinu + 5,000) / 10,000 × 10,000, truncating toward zero; done in 128 bits so the
    // largest amounts round instead of overflowing.
    __int128 v = ((__int128)koinu + 5000) / 10000 * 10000;
    char a[48];
    amount_parts(a, sizeof a, (int64_t)(v / COIN), (int64_t)(v % COIN));
    put(buf, size, "%s Ꝟ", a);
}

void fmt_addr_short(char *buf, size_t size, const char *text) {
    if (!text)
        text = "";
    size_t n = std::strlen(text);
    if (n > 13)
        put(buf, size, "%.6s…%s", text, text + n - 5);
    else
        put(buf, size, "%s", text);
}

void fmt_days_left(char *buf, size_t size, int64_t seconds) {
    long long s = seconds < 0 ? 0 : (long long)seconds;
    if (s >= 86400)
        put(buf, size, "%lldd", s / 86400);
    else if (s >= 3600)
        put(buf, size, "%lldh", s / 3600);
    else
        put(buf, size, "%lldm", s / 60);
}

void fmt_hms(char *buf, size_t size, int64_t seconds) {
    long long s = seconds < 0 ? 0 : (long long)seconds;
    put(buf, size, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
}

void fmt_date_short(char *buf, size_t size, int64_t unix_time) {
    char word[8];
    struct tm tm;
    if (!month_word(unix_time, word, &tm)) {
        put(buf, size, "%s", "");
        return;
    }
    put(buf, size, "%s %d", word, tm.tm_mday);
}

void fmt_date_long(char *buf, size_t size, int64_t unix_time) {
    char word[8];
    struct tm tm;
    if (!month_word(unix_time, word, &tm)) {
        put(buf, size, "%s", "");
        return;
    }
    put(buf, size, "%s %d, %d", word, tm.tm_mday, tm.tm_year + 1900);
}

void fmt_kcount(char *buf, size_t size, int64_t n) {
    long long v = (long long)n;
    if (v < 1000)
        put(buf, size, "%lld", v);
    else if (v < 10000) {
        long long tenth = v / 100 % 10;
        if (tenth)
            put(buf, size, "%lld.%lldk", v / 1000, tenth);
        else
            put(buf, size, "%lldk", v / 1000);
    } else
        put(buf, size, "%lldk", v / 1000);
}

void fmt_time_hm(char *buf, size_t size, int64_t unix_time) {
    time_t t = (time_t)unix_time;
    struct tm tm;
    if (!localtime_r(&t, &tm)) {
        put(buf, size, "%s", "");
        return;
    }
    put(buf, size, "%02d:%02d", tm.tm_hour, tm.tm_min);
}

void fmt_bytes_kb(char *buf, size_t size, int64_t bytes) {
    long long b = (long long)bytes;
    if (b < 1000000) {
        put(buf, size, "%lld KB", b / 1000);
        return;
    }
    // One decimal of megabytes, rounded, in integers: a "%.1f" would follow LC_NUMERIC.
    long long tenths = b / 100000 + (b % 100000 >= 50000 ? 1 : 0);
    put(buf, size, "%lld.%lld MB", tenths / 10, tenths % 10);
}

int fmt_shell_word(char *buf, size_t size, const char *text) {
    if (!buf || size == 0)
        return 0;
    buf[0] = 0;
    if (!text)
        text = "";
    bool plain = text[0] != 0;
    for (const char *p = text; *p && plain; p++) {
        const char c = *p;
        plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("_@%+=:,./-", c) != nullptr;
    }
    size_t n = 0;
    auto add = [&](const char *s, size_t k) {
        if (n + k >= size)
            return false;
        std::memcpy(buf + n, s, k);
        n += k;
        return true;
    };
    bool ok = true;
    if (plain) {
        ok = add(text, std::strlen(text));
    } else {
        ok = add("'", 1);
        for (const char *p = text; *p && ok; p++)
            ok = *p == '\'' ? add("'\\''", 4) : add(p, 1);
        ok = ok && add("'", 1);
    }
    buf[ok ? n : 0] = 0;
    return ok ? 1 : 0;
}

int fmt_parse_amount(const char *text, int64_t *out) {
    if (!text || !out)
        return 0;
    const char *p = text;
    if (!((*p >= '0' && *p <= '9') || *p == '.'))
        return 0;
    int64_t whole = 0;
    bool have_whole = false;
    while (*p >= '0' && *p <= '9') {
        whole = whole * 10 + (*p - '0');
        if (whole > 92233720368LL)
            return 0;
        have_whole = true;
        p++;
    }
    int64_t frac = 0;
    bool have_frac = false;
    if (*p == '.') {
        p++;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > 8)
                return 0;
            frac = frac * 10 + (*p - '0');
            p++;
        }
        if (digits == 0)
            return 0;
        for (int i = digits; i < 8; i++)
            frac *= 10;
        have_frac = true;
    }
    if (*p != 0 || (!have_whole && !have_frac))
        return 0;
    if (whole == 92233720368LL && frac > 54775807LL)
        return 0;
    *out = whole * COIN + frac;
    return 1;
}
