// The display formatters and the amount parser: the documented tables, the extremes of
// 64-bit amounts, local dates under different time zones and a non-C locale, and every
// formatter at every buffer size (exact-size heap buffers, so ASan sees any overrun).
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>
#include "text/fmt.h"

namespace {

using Fmt = void (*)(char *, size_t, int64_t);

// Checks each formatter in three ways: expected texts from tables, dates and numbers under a
// changed time zone or locale, and cut output at small buffer sizes. The tables go through this
// function, which fills the buffer with 'Z' so that the returned string ends correctly only if the
// formatter wrote its own terminator. The zone and locale tests change process-wide state and put
// it back, because later tests share the process.
std::string run(Fmt f, int64_t v, size_t size = 128) {
    std::vector<char> buf(size, 'Z');
    f(buf.data(), size, v);
    return std::string(buf.data());
}

// One table row; the name is there for failure messages, where a function pointer would say
// nothing useful.
struct Case {
    Fmt f;
    const char *name;
    int64_t in;
    const char *want;
};

// Sets TZ for the life of the object.
struct TzScope {
    std::string old;
    // Tells an unset TZ from an empty one, so the destructor can restore either exactly.
    bool had;
    explicit TzScope(const char *tz) {
        // The value is copied before setenv runs, because changing the environment can invalidate
        // the pointer getenv returned.
        const char *o = std::getenv("TZ");
        had = o != nullptr;
        if (o)
            old = o;
        setenv("TZ", tz, 1);
        // Makes the C library take up the new TZ now; localtime_r is not required to reread it by
        // itself.
        tzset();
    }
    ~TzScope() {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

} // namespace

TEST(Fmt, Tables) {
    // The amounts count units of 1/100000000, so 150000000 reads 1.5. The four-decimal form
    // rounds: 99995000 is 0.99995, which becomes 1.0000 and then loses its zeros. The count, size
    // and time forms cut instead: 1999 gives 1.9k, 999999 gives 999 KB, and 86399 seconds gives
    // 23h. Hours in hms run past a day: 97389 is 27 hours, 3 minutes and 9 seconds.
    const Case cases[] = {
        {fmt_thousands, "thousands", 0, "0"},
        {fmt_thousands, "thousands", 999, "999"},
        {fmt_thousands, "thousands", 1000, "1,000"},
        {fmt_thousands, "thousands", -100, "-100"},
        {fmt_thousands, "thousands", -1000, "-1,000"},
        {fmt_thousands, "thousands", -1234567, "-1,234,567"},
        {fmt_thousands, "thousands", INT64_MAX, "9,223,372,036,854,775,807"},
        {fmt_thousands, "thousands", INT64_MIN, "-9,223,372,036,854,775,808"},
        {fmt_amount, "amount", 0, "0"},
        {fmt_amount, "amount", 150000000, "1.5"},
        {fmt_amount, "amount", 123456789012LL, "1,234.56789012"},
        {fmt_amount, "amount", 100000000, "1"},
        {fmt_amount, "amount", 1, "0.00000001"},
        {fmt_amount, "amount", 10000000000000LL, "100,000"},
        {fmt_amount, "amount", -150000000, "-1.5"},
        {fmt_amount, "amount", -50000000, "-0.5"},
        {fmt_amount, "amount", -1, "-0.00000001"},
        {fmt_amount, "amount", INT64_MAX, "92,233,720,368.54775807"},
        {fmt_amount, "amount", INT64_MIN, "-92,233,720,368.54775808"},
        {fmt_amount_p, "amount_p", 150000000, "Ꝟ 1.5"},
        {fmt_amount_p, "amount_p", INT64_MIN, "Ꝟ -92,233,720,368.54775808"},
        {fmt_amount_sp, "amount_sp", 150000000, "1.5 Ꝟ"},
        {fmt_amount_sp, "amount_sp", INT64_MAX, "92,233,720,368.54775807 Ꝟ"},
        {fmt_amount4_sp, "amount4_sp", 123456789, "1.2346 Ꝟ"},
        {fmt_amount4_sp, "amount4_sp", 99995000, "1 Ꝟ"},
        {fmt_amount4_sp, "amount4_sp", 0, "0 Ꝟ"},
        {fmt_amount4_sp, "amount4_sp", INT64_MAX, "92,233,720,368.5478 Ꝟ"},
        {fmt_amount4_sp, "amount4_sp", INT64_MIN, "-92,233,720,368.5477 Ꝟ"},
        {fmt_days_left, "days_left", 90000, "1d"},
        {fmt_days_left, "days_left", 86399, "23h"},
        {fmt_days_left, "days_left", 7199, "1h"},
        {fmt_days_left, "days_left", 3599, "59m"},
        {fmt_days_left, "days_left", -5, "0m"},
        {fmt_days_left, "days_left", INT64_MIN, "0m"},
        {fmt_days_left, "days_left", INT64_MAX, "106751991167300d"},
        {fmt_hms, "hms", 0, "00:00:00"},
        {fmt_hms, "hms", 97389, "27:03:09"},
        {fmt_hms, "hms", -1, "00:00:00"},
        {fmt_kcount, "kcount", 999, "999"},
        {fmt_kcount, "kcount", 1999, "1.9k"},
        {fmt_kcount, "kcount", 1050, "1k"},
        {fmt_kcount, "kcount", 12345, "12k"},
        {fmt_bytes_kb, "bytes_kb", 999999, "999 KB"},
        {fmt_bytes_kb, "bytes_kb", 1500000, "1.5 MB"},
        {fmt_bytes_kb, "bytes_kb", 1049999, "1.0 MB"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(c.f, c.in), c.want) << c.name << "(" << c.in << ")";
}

// The short form keeps the first six and last five bytes around an ellipsis. It starts at 14
// bytes; 13 stay whole. Null is treated like an empty text.
TEST(Fmt, AddrShort) {
    char buf[64];
    fmt_addr_short(buf, sizeof buf, "abcdefghijklm"); // 13 bytes
    EXPECT_STREQ(buf, "abcdefghijklm");
    fmt_addr_short(buf, sizeof buf, "abcdefghijklmn"); // 14 bytes
    EXPECT_STREQ(buf, "abcdef…jklmn");
    fmt_addr_short(buf, sizeof buf, "");
    EXPECT_STREQ(buf, "");
    fmt_addr_short(buf, sizeof buf, nullptr);
    EXPECT_STREQ(buf, "");
}

TEST(Fmt, ParseAmount) {
    struct P {
        const char *text;
        int ok;
        int64_t koinu;
    };
    // The limit is tested from both sides: 92233720368.54775807 is exactly INT64_MAX units and one
    // unit more is refused, while 92233720369 is too large by its whole part alone. A ninth
    // decimal is refused rather than rounded. A leading point is accepted, a trailing one is not.
    const P cases[] = {
        {"1", 1, 100000000},
        {".5", 1, 50000000},
        {"0.00000001", 1, 1},
        {"12.3456789", 1, 1234567890},
        {"007", 1, 700000000},
        {"92233720368", 1, 9223372036800000000LL},
        {"92233720368.54775807", 1, INT64_MAX},
        {"92233720368.54775808", 0, 0},
        {"92233720369", 0, 0},
        {"99999999999999999999999", 0, 0},
        {"", 0, 0},
        {".", 0, 0},
        {"5.", 0, 0},
        {"1.123456789", 0, 0},
        {"1,000", 0, 0},
        {"-1", 0, 0},
        {"+1", 0, 0},
        {" 1", 0, 0},
        {"1 ", 0, 0},
        {"1e3", 0, 0},
        {"1..2", 0, 0},
        {"0x10", 0, 0},
    };
    for (const P &c : cases) {
        // No accepted row yields -42, so finding it afterwards shows that the parser did not
        // write.
        int64_t out = -42;
        EXPECT_EQ(fmt_parse_amount(c.text, &out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.koinu : -42) << c.text; // untouched on refusal
    }
    int64_t out = -42;
    EXPECT_EQ(fmt_parse_amount(nullptr, &out), 0);
    EXPECT_EQ(out, -42);
}

TEST(Fmt, DatesFollowTheTimeZone) {
    const int64_t t = 1767571200; // 2026-01-05 00:00:00 UTC
    char buf[64];
    {
        // These zone strings carry their own offset and need no zone database. The braces end the
        // object's life, restoring TZ before the next block sets another.
        TzScope tz("UTC0");
        fmt_date_short(buf, sizeof buf, t);
        EXPECT_STREQ(buf, "jan 5");
        fmt_date_long(buf, sizeof buf, t);
        EXPECT_STREQ(buf, "jan 5, 2026");
        // 9 hours and 41 minutes after midnight UTC, 34860 seconds.
        fmt_time_hm(buf, sizeof buf, t + 9 * 3600 + 41 * 60);
        EXPECT_STREQ(buf, "09:41");
    }
    {
        TzScope tz("EST5"); // five hours behind: still the 4th, and last year for New Year
        fmt_date_short(buf, sizeof buf, t);
        EXPECT_STREQ(buf, "jan 4");
        fmt_date_long(buf, sizeof buf, 1767225600); // 2026-01-01 00:00 UTC
        EXPECT_STREQ(buf, "dec 31, 2025");
        // Midnight UTC less five hours is 19:00 on the day before.
        fmt_time_hm(buf, sizeof buf, t);
        EXPECT_STREQ(buf, "19:00");
    }
}

TEST(Fmt, DatesIgnoreTheProcessLocale) {
    // Build a German locale into a scratch folder (the system may have none installed) and
    // make it the process locale, as a toolkit calling setlocale(LC_ALL, "") would.
    if (std::system("command -v localedef >/dev/null 2>&1") != 0 ||
        access("/usr/share/i18n/locales/de_DE", R_OK) != 0)
        GTEST_SKIP() << "localedef or the de_DE locale source is missing (package locales)";
    char dir[] = "/tmp/vexo_locXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::error_code ec;
    std::string cmd = std::string("localedef -i de_DE -f UTF-8 '") + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
    // A wait status, not an exit code: 256 means exit code 1, which localedef also uses when it
    // gave warnings but still wrote the locale. Both 0 and 256 are therefore accepted below.
    int rc = std::system(cmd.c_str());
    // Copied into a string because a later setlocale call may overwrite the text the pointer
    // refers to.
    std::string old_locale = std::setlocale(LC_ALL, nullptr);
    // glibc looks for locales in LOCPATH, and setlocale with an empty name falls back to LANG
    // where no LC_ variable decides. Both must be set before that call.
    setenv("LOCPATH", dir, 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    const char *got = (rc == 0 || rc == 256) ? std::setlocale(LC_ALL, "") : nullptr;
    if (!got) {
        // Cleaned up here because GTEST_SKIP returns from the test at once and the cleanup at the
        // end would not run.
        unsetenv("LOCPATH");
        unsetenv("LANG");
        std::filesystem::remove_all(dir, ec);
        GTEST_SKIP() << "could not build a de_DE.UTF-8 locale";
    }
    // The German locale really is in force: its March is not the C locale's.
    char probe[32];
    struct tm tm = {};
    // Months count from 0, so 2 is March; %b reads no other field.
    tm.tm_mon = 2;
    strftime(probe, sizeof probe, "%b", &tm);
    EXPECT_STRNE(probe, "Mar");

    TzScope tz("UTC0");
    char buf[64];
    fmt_date_short(buf, sizeof buf, 1772668800); // 2026-03-05
    EXPECT_STREQ(buf, "mar 5");
    fmt_date_long(buf, sizeof buf, 1772668800);
    EXPECT_STREQ(buf, "mar 5, 2026");
    fmt_bytes_kb(buf, sizeof buf, 1500000);
    EXPECT_STREQ(buf, "1.5 MB"); // a point, not the German comma
    fmt_amount(buf, sizeof buf, 123456789012LL);
    EXPECT_STREQ(buf, "1,234.56789012");

    // Reached even after a failed check, since the EXPECT macros do not return. Without it, later
    // tests in this process would run under the German locale.
    std::setlocale(LC_ALL, old_locale.c_str());
    unsetenv("LOCPATH");
    unsetenv("LANG");
    std::filesystem::remove_all(dir, ec);
}

TEST(Fmt, EverySizeStaysInBounds) {
    struct F {
        const char *name;
        // A std::function rather than a plain pointer, because the lambdas with a capture default
        // do not convert to one.
        std::function<void(char *, size_t)> call;
    };
    const int64_t date = 1767571200;
    // The extreme values give long texts and so many places to cut. The currency sign and the
    // ellipsis take three bytes each, which gives cuts that fall inside a character.
    const F fs[] = {
        {"thousands", [](char *b, size_t n) { fmt_thousands(b, n, INT64_MIN); }},
        {"amount", [](char *b, size_t n) { fmt_amount(b, n, INT64_MIN); }},
        {"amount_p", [](char *b, size_t n) { fmt_amount_p(b, n, INT64_MIN); }},
        {"amount_sp", [](char *b, size_t n) { fmt_amount_sp(b, n, INT64_MAX); }},
        {"amount4_sp", [](char *b, size_t n) { fmt_amount4_sp(b, n, INT64_MAX); }},
        {"addr_short", [](char *b, size_t n) { fmt_addr_short(b, n, "LdP8Qox1VAhCzLJNqrr74YovaWYyNBUWvL"); }},
        {"days_left", [](char *b, size_t n) { fmt_days_left(b, n, INT64_MAX); }},
        {"hms", [](char *b, size_t n) { fmt_hms(b, n, INT64_MAX); }},
        {"date_short", [=](char *b, size_t n) { fmt_date_short(b, n, date); }},
        {"date_long", [=](char *b, size_t n) { fmt_date_long(b, n, date); }},
        {"kcount", [](char *b, size_t n) { fmt_kcount(b, n, INT64_MAX); }},
        {"time_hm", [=](char *b, size_t n) { fmt_time_hm(b, n, date); }},
        {"bytes_kb", [](char *b, size_t n) { fmt_bytes_kb(b, n, INT64_MAX); }},
    };
    for (const F &f : fs) {
        std::vector<char> full(256);
        f.call(full.data(), full.size());
        std::string whole(full.data());
        ASSERT_FALSE(whole.empty()) << f.name;
        // Runs up to the length plus one, the first size where the text and its terminator fit;
        // each smaller size forces a cut.
        for (size_t n = 0; n <= whole.size() + 1; n++) {
            std::unique_ptr<char[]> b(new char[n ? n : 1]);
            if (n == 0) {
                f.call(nullptr, 0); // nothing to write into: nothing written
                f.call(b.get(), 0);
                continue;
            }
            f.call(b.get(), n);
            size_t len = std::strlen(b.get());
            EXPECT_LT(len, n) << f.name << " size " << n;
            // A cut text is a prefix of the whole text, ending on a character boundary.
            EXPECT_EQ(whole.compare(0, len, b.get()), 0) << f.name << " size " << n;
            if (len < whole.size()) {
                // whole[len] is the first byte left out. If it had the form 10xxxxxx, the cut
                // would have split a character. With the three-byte sign in front and a size of 3,
                // only two text bytes fit, so the sign must go entirely and the length is 0.
                EXPECT_NE((unsigned char)whole[len] & 0xC0, 0x80) << f.name << " size " << n;
            }
        }
    }
}

// A word of a command to paste: plain texts stay as they are, anything a shell would read
// otherwise goes in single quotes; a word that does not fit is not written at all (a cut one
// would name another file). Every size is tried on exact-size heap buffers.
TEST(Fmt, ShellWord) {
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and reopens them. The tilde is quoted because a shell would expand it, and an empty word
    // becomes '' so that it still counts as an argument.
    struct {
        const char *in, *out;
    } cases[] = {
        {"/home/u/.vexonet/vxo.db", "/home/u/.vexonet/vxo.db"},
        {"a-b_c+d=e:f,g@h%i", "a-b_c+d=e:f,g@h%i"},
        {"/home/u/My Files/vxo.db", "'/home/u/My Files/vxo.db'"},
        {"it's", "'it'\\''s'"},
        {"~/x.db", "'~/x.db'"},
        {"$HOME;`id`|&*?[]", "'$HOME;`id`|&*?[]'"},
        {"Ꝟ.db", "'Ꝟ.db'"},
        {"", "''"},
    };
    for (const auto &c : cases) {
        char buf[64];
        EXPECT_EQ(fmt_shell_word(buf, sizeof buf, c.in), 1) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
        // The quoted form of "it's" has 9 characters, so sizes 1 to 9 must return 0 with an empty
        // string, and size 10 returns 1 with the full word.
        const size_t need = strlen(c.out) + 1;
        for (size_t n = 1; n <= need; n++) {
            std::unique_ptr<char[]> b(new char[n]);
            // Filled with a visible character so that an empty result proves a terminator was
            // written.
            memset(b.get(), 'x', n);
            EXPECT_EQ(fmt_shell_word(b.get(), n, c.in), n == need ? 1 : 0) << c.in << " size " << n;
            EXPECT_STREQ(b.get(), n == need ? c.out : "") << c.in << " size " << n;
        }
    }
    EXPECT_EQ(fmt_shell_word(nullptr, 0, "x"), 0);
}
