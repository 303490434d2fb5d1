// Harness commands over the UI texts: `str <n>` and `fmt <name> <value>`.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/fmt.h"
#include "text/strings.h"
#include "wallet_harness.h"

namespace {

// Prints UI texts looked up by number and values passed through the formatters. cmd_fmt handles
// parse_amount and addr_short by name first, because their signatures differ from the one the kNum
// rows share, and then searches that table. Both commands return 2 for bad arguments, while 1
// means that fmt_parse_amount refused the text.
int parse_i64(const char *s, int64_t *out) {
    if (!s || !*s)
        return 0;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    if (errno || *end)
        return 0;
    *out = v;
    return 1;
}

int cmd_str(int argc, char **argv) {
    if (argc != 1)
        return 2;
    char *end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(argv[0], &end, 10);
    // strtoull accepts a minus sign and wraps the value, hence the test of the first character.
    // The upper limit keeps the cast to uint32_t exact.
    if (errno || *end || argv[0][0] == '-' || n > 0xFFFFFFFFull)
        return 2;
    std::printf("%s\n", ui_str((uint32_t)n));
    return 0;
}

struct NumFmt {
    const char *name;
    void (*f)(char *, size_t, int64_t);
};

const NumFmt kNum[] = {
    {"thousands", fmt_thousands},   {"amount", fmt_amount},       {"amount_p", fmt_amount_p},
    {"amount_sp", fmt_amount_sp},   {"amount4_sp", fmt_amount4_sp}, {"days_left", fmt_days_left},
    {"hms", fmt_hms},               {"date_short", fmt_date_short}, {"date_long", fmt_date_long},
    {"kcount", fmt_kcount},         {"time_hm", fmt_time_hm},     {"bytes_kb", fmt_bytes_kb},
};

int cmd_fmt(int argc, char **argv) {
    if (argc != 2)
        return 2;
    const char *name = argv[0], *value = argv[1];
    char buf[256];
    if (std::strcmp(name, "parse_amount") == 0) {
        int64_t koinu = 0;
        // The text is in whole coins and the output in koinu: `1.5` prints 150000000.
        if (!fmt_parse_amount(value, &koinu))
            return 1;
        std::printf("%lld\n", (long long)koinu);
        return 0;
    }
    if (std::strcmp(name, "addr_short") == 0) {
        fmt_addr_short(buf, sizeof buf, value);
        std::printf("%s\n", buf);
        return 0;
    }
    for (const NumFmt &f : kNum) {
        if (std::strcmp(name, f.name) != 0)
            continue;
        int64_t v = 0;
        // The value is parsed only after the name has matched, so an unknown name is reported as
        // such even when its value is no number.
        if (!parse_i64(value, &v))
            return 2;
        f.f(buf, sizeof buf, v);
        std::printf("%s\n", buf);
        return 0;
    }
    std::fprintf(stderr, "unknown formatter: %s\n", name);
    return 2;
}

const HarnessCmd kCmds[] = {
    {"str", "str <n>", cmd_str},
    {"fmt", "fmt <name> <value>   (name without fmt_; parse_amount exits 1 when refused)", cmd_fmt},
};
[[maybe_unused]] const int kReg = harness_register(kCmds, sizeof kCmds / sizeof kCmds[0]);

} // namespace
