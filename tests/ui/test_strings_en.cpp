// The English string table: its size and fixed numbering, the out-of-range answer, UTF-8
// validity, and the placeholders of every format entry against what its callers pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "text/strings.h"
#include "wallet/wallet.h"

namespace {

// What each caller passes, in order: s = a text, d = an int, l = a long long, 8 = a text
// printed by "%.8s". Every entry not listed here is shown as plain text and must not hold
// a conversion (a lone "%" followed by a space or ")" is prose, as in "0.5% burns").
const std::map<int, std::string> kCallerArgs = {
    {14, "ds"},   {23, "s"},    {24, "s"},    {25, "dss"},  {27, "ld"},   {47, "dsd"},
    {54, "s"},    {56, "d"},    {59, "d"},    {64, "d"},    {65, "d"},    {68, "s"},
    {69, "s"},    {70, "s8"},   {71, "s8"},   {72, "dds"},  {73, "dd"},   {74, "ds"},
    {77, "s"},    {81, "s"},    {82, "ss"},   {87, "s"},    {95, "dsd"},  {100, "s"},
    {101, "s"},   {102, "ss"},  {104, "ss"},  {115, "d"},   {117, "d"},   {121, "s"},
    {122, "s"},   {123, "s"},   {133, "s"},   {134, "s"},   {135, "s"},   {136, "s"},
    {139, "ll"},  {152, "s"},   {160, "s"},   {163, "s"},   {165, "s"},   {171, "s"},
    {183, "dss"}, {187, "dll"}, {189, "s"},   {220, "s"},   {223, "s"},   {227, "dd"},
    {236, "l"},   {243, "dd"},  {247, "ddd"}, {251, "ds"},  {253, "sl"},  {266, "s"},
    {271, "s"},   {275, "s"},   {282, "s"},   {285, "s"},   {293, "d"},   {303, "s"},
    {306, "s"},   {310, "sl"},  {329, "d"},   {333, "ds"},  {335, "d"},   {336, "d"},
    {337, "d"},   {338, "ds"},  {339, "d"},   {359, "ds"},  {362, "d"},   {363, "ds"},
    {365, "d"},   {398, "s"},   {399, "s"},   {415, "s"},   {422, "d"},   {423, "d"},
    {432, "s"},   {478, "ss"},  {479, "s"},   {480, "s"},   {481, "ds"},  {486, "s"},
    {487, "s"},   {489, "s"},   {490, "d"},   {492, "s"},   {493, "d"},   {494, "s"},
    {495, "s"},   {496, "d"},   {497, "s"},   {498, "s"},   {499, "s"},   {500, "s"},
    {503, "d"},   {505, "s"},   {513, "ds"},  {514, "ds"},  {520, "s"},   {521, "s"},
};

// The conversions of a printf format as the letters above; "?" for anything else.
std::string conversions(const char *f) {
    std::string out;
    for (const char *p = f; *p; p++) {
        if (*p != '%')
            continue;
        p++;
        if (*p == '%') {
            out += '%';
            continue;
        }
        if (std::strncmp(p, "s", 1) == 0)
            out += 's';
        else if (std::strncmp(p, "d", 1) == 0)
            out += 'd';
        else if (std::strncmp(p, "lld", 3) == 0) {
            out += 'l';
            p += 2;
        } else if (std::strncmp(p, ".8s", 3) == 0) {
            out += '8';
            p += 2;
        } else if (*p == ' ' || *p == ')') {
            out += 'p'; // prose percent sign
            p--;
        } else
            out += '?';
    }
    return out;
}

bool valid_utf8(const char *s) {
    const unsigned char *p = (const unsigned char *)s;
    while (*p) {
        int n = *p < 0x80 ? 0 : (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : (*p & 0xF8) == 0xF0 ? 3 : -1;
        if (n < 0)
            return false;
        p++;
        for (int i = 0; i < n; i++, p++)
            if ((*p & 0xC0) != 0x80)
                return false;
    }
    return true;
}

} // namespace

TEST(StringTable, NumberingAndRange) {
    EXPECT_STREQ(ui_str(0), "cancel");
    EXPECT_STREQ(ui_str(6), "synced");
    EXPECT_STREQ(ui_str(7), "syncing…");
    EXPECT_STREQ(ui_str(169), "not a valid amount");
    EXPECT_STREQ(ui_str(177), "mode"); // shown by no screen, keeps its place
    EXPECT_STREQ(ui_str(485), "send");
    EXPECT_STREQ(ui_str(515), "wallet key unavailable — check the launch log");
    EXPECT_STREQ(ui_str(516), "the op queue is full — wait for the next block");
    EXPECT_STREQ(ui_str(521), "'%s' is no longer reservable — the listing ended before the reserve folded");
    EXPECT_STREQ(ui_str(522), "…");
    EXPECT_STREQ(ui_str(999), "…");
    EXPECT_STREQ(ui_str(STR_ADDED_BASE + STR_EN_ADDED_COUNT), "…");
    EXPECT_STREQ(ui_str(100000), "…");
    EXPECT_STREQ(ui_str(0xFFFFFFFFu), "…");
    EXPECT_STREQ(STR_EN[26], "records publish to the DNS mesh, owner-signed by this wallet · TXT host \"_site\" is your Discover description");
}

TEST(StringTable, EveryEntryPresentAndUtf8) {
    for (int n = 0; n < STR_EN_COUNT; n++) {
        ASSERT_NE(STR_EN[n], nullptr) << n;
        EXPECT_EQ(ui_str(n), STR_EN[n]);
        EXPECT_GT(std::strlen(STR_EN[n]), 0u) << n;
        EXPECT_TRUE(valid_utf8(STR_EN[n])) << n;
    }
}

// This system's own texts follow the fixed table without shifting it, and are shown as
// plain text, but for the web-access failure's frames (a text) and its exit status.
TEST(StringTable, AddedEntries) {
    for (int i = 0; i < STR_EN_ADDED_COUNT; i++) {
        ASSERT_NE(STR_EN_ADDED[i], nullptr) << i;
        const uint32_t n = STR_ADDED_BASE + (uint32_t)i;
        EXPECT_EQ(ui_str(n), STR_EN_ADDED[i]);
        EXPECT_TRUE(valid_utf8(STR_EN_ADDED[i])) << i;
        const char *want = n == STR_WEB_NOT_ENABLED || n == STR_WEB_NOT_REMOVED ? "s"
                           : n == STR_WEB_HELPER_STATUS                         ? "d"
                                                                                : "";
        EXPECT_EQ(conversions(STR_EN_ADDED[i]), want) << i;
    }
    EXPECT_STREQ(ui_str(STR_HELPER_MISSING), "web access needs the vexonet package — install it first");
}

TEST(StringTable, MendedTexts) {
    // The signing key's home is filled in by the Receive screen from the signer's backend.
    EXPECT_STREQ(ui_str(152), "signing key: %s");
    char buf[128];
    std::snprintf(buf, sizeof buf, ui_str(152), "file (~/.local/share/vexonet)");
    EXPECT_STREQ(buf, "signing key: file (~/.local/share/vexonet)");
    // As the Receive screen fills it: from the signer, naming the store in use.
    std::snprintf(buf, sizeof buf, ui_str(152), signer_backend());
    EXPECT_EQ(std::strncmp(buf, "signing key: ", 13), 0);
    EXPECT_GT(std::strlen(buf), 13u);
    EXPECT_EQ(std::strstr(buf, "macOS"), nullptr) << buf;
    // The port redirect goes to the proxy's redirect listener.
    EXPECT_STREQ(ui_str(196), "port redirect :443→:8445");
    // No text speaks of another system's keychain.
    for (int n = 0; n < STR_EN_COUNT; n++) {
        EXPECT_EQ(std::strstr(STR_EN[n], "macOS"), nullptr) << n;
        EXPECT_EQ(std::strstr(STR_EN[n], "Mac."), nullptr) << n;
        EXPECT_EQ(std::strstr(STR_EN[n], "Keychain"), nullptr) << n;
    }
    EXPECT_NE(std::strstr(ui_str(454), "this computer"), nullptr);
}

TEST(StringTable, PlaceholdersMatchCallers) {
    for (int n = 0; n < STR_EN_COUNT; n++) {
        std::string conv = conversions(STR_EN[n]);
        auto it = kCallerArgs.find(n);
        std::string want = it == kCallerArgs.end() ? "" : it->second;
        std::string got;
        for (char c : conv)
            if (c != 'p')
                got += c;
        EXPECT_EQ(got, want) << "entry " << n << ": " << STR_EN[n];
        if (it == kCallerArgs.end())
            continue;
        EXPECT_EQ(conv.find('p'), std::string::npos) << "format entry " << n << " has a bare %";
        // Fill it the way its callers do, into a small buffer: must stay in bounds.
        std::vector<const char *> texts = {"alpha", "0123456789abcdef", "x"};
        char out[24];
        const char *f = STR_EN[n];
        // Every format here takes at most three arguments.
        ASSERT_LE(want.size(), 3u) << n;
        // Dispatch on the argument pattern so each call passes the right C types.
        std::string w = want;
        int r = -1;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        if (w == "s" || w == "8")
            r = std::snprintf(out, sizeof out, f, texts[0]);
        else if (w == "d")
            r = std::snprintf(out, sizeof out, f, 7);
        else if (w == "l")
            r = std::snprintf(out, sizeof out, f, 7LL);
        else if (w == "ss" || w == "s8")
            r = std::snprintf(out, sizeof out, f, texts[0], texts[1]);
        else if (w == "ds")
            r = std::snprintf(out, sizeof out, f, 2, "s");
        else if (w == "dd")
            r = std::snprintf(out, sizeof out, f, 2, 3);
        else if (w == "ld")
            r = std::snprintf(out, sizeof out, f, 2LL, 3);
        else if (w == "ll")
            r = std::snprintf(out, sizeof out, f, 2LL, 3LL);
        else if (w == "sl")
            r = std::snprintf(out, sizeof out, f, texts[0], 3LL);
        else if (w == "dss")
            r = std::snprintf(out, sizeof out, f, 2, "s", texts[2]);
        else if (w == "dsd")
            r = std::snprintf(out, sizeof out, f, 2, "s", 3);
        else if (w == "dds")
            r = std::snprintf(out, sizeof out, f, 2, 3, texts[2]);
        else if (w == "ddd")
            r = std::snprintf(out, sizeof out, f, 2, 3, 4);
        else if (w == "dll")
            r = std::snprintf(out, sizeof out, f, 2, 3LL, 4LL);
#pragma GCC diagnostic pop
        EXPECT_GT(r, 0) << "no call pattern for entry " << n << " (" << w << ")";
    }
}
