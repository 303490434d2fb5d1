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
    {STR_DNS_RECORD_COUNT, "ds"}, {STR_DNS_LAST_PUBLISH, "s"}, {STR_DNS_ENGINE_OFFLINE, "s"},
    {STR_DNS_RECORDS_QUEUED, "dss"}, {STR_DNS_ZONE_STORAGE, "ld"}, {STR_DISCOVER_SITE_COUNT, "dsd"},
    {STR_POP_RENT_PER_YEAR, "s"}, {STR_POP_PEERS_CONNECTED, "d"}, {STR_POP_RESOLVER_UP, "d"},
    {STR_POP_TRANSFER_N, "d"}, {STR_POP_RELEASE_N, "d"}, {STR_STATUS_SIGNING, "s"}, {STR_STATUS_DRY_RUN, "s"},
    {STR_STATUS_SENT_NO_ECHO, "s8"}, {STR_STATUS_SENT, "s8"}, {STR_STATUS_QUEUED_HOLD, "dds"},
    {STR_STATUS_QUEUED, "dd"}, {STR_STATUS_IN_FLIGHT, "ds"}, {STR_STATUS_WEB_DEGRADED, "s"},
    {STR_STATUS_INCOMING, "s"}, {STR_STATUS_UPDATE, "ss"}, {STR_NAMES_OP_QUEUED, "s"}, {STR_NAMES_COUNT, "dsd"},
    {STR_NAMES_ROW_EXPIRES_SOON, "s"}, {STR_NAMES_ROW_EXPIRES, "s"}, {STR_NAMES_ROW_LISTED, "ss"},
    {STR_NAMES_ROW_OFFERED, "ss"}, {STR_NAMES_SELECTED, "d"}, {STR_NAMES_RENEW_N, "d"},
    {STR_MARKET_OFFER_SOLD_TO_YOU, "s"}, {STR_MARKET_PAY, "s"}, {STR_MARKET_TIME_LEFT, "s"},
    {STR_MARKET_OWN_SUB_DUST, "s"}, {STR_MARKET_OWN_LEFT, "s"}, {STR_MARKET_RESERVED_OTHER, "s"},
    {STR_MARKET_RESERVED_YOU, "s"}, {STR_MARKET_DAYS_HOURS_LEFT, "ll"}, {STR_RECEIVE_SIGNING_KEY, "s"},
    {STR_SEND_NAME_RESOLVED, "s"}, {STR_SEND_INVALID_TO, "s"}, {STR_SEND_AVAILABLE, "s"},
    {STR_SEND_INSUFFICIENT, "s"}, {STR_SETTINGS_ENGINE_FIREHOSE, "dss"}, {STR_SETTINGS_RESOLVER_STATS, "dll"},
    {STR_SETTINGS_LAST_REFUSED, "s"}, {STR_SETTINGS_LOCATION_SET, "s"}, {STR_SETTINGS_UPDATE, "s"},
    {STR_PEERS_COUNT, "dd"}, {STR_PEERS_REDIAL, "l"}, {STR_PEERS_WALKING, "dd"}, {STR_PEERS_PASS_COUNTS, "ddd"},
    {STR_PEERS_PEER_COUNT, "ds"}, {STR_PEERS_LAST_PASS_AGO, "sl"}, {STR_SSL_COVER_SUBDOMAINS, "s"},
    {STR_SSL_PIN_ONLY, "s"}, {STR_SSL_NOT_PINNED, "s"}, {STR_SSL_CREATED, "s"}, {STR_SSL_NO_CERT_NOTE, "s"},
    {STR_SSL_CERT_COUNT, "d"}, {STR_DLG_INSUFFICIENT, "s"}, {STR_DLG_INVALID_ADDRESS, "s"},
    {STR_DLG_NOT_ACTIVE_YET, "sl"}, {STR_RENEW_AT_MOST, "d"}, {STR_RENEWALL_TITLE, "ds"},
    {STR_RENEWALL_REACH, "d"}, {STR_NAMES_SHOWING_FIRST, "d"}, {STR_RENEWALL_ADD_DAYS, "d"},
    {STR_RENEWALL_TOTAL, "ds"}, {STR_RENEWALL_CONFIRM, "d"}, {STR_RELEASEALL_TITLE, "ds"},
    {STR_RELEASEALL_CONFIRM, "d"}, {STR_TRANSFERALL_TITLE, "ds"}, {STR_TRANSFERALL_CONFIRM, "d"},
    {STR_BLOCKED_BY_OTHER, "s"}, {STR_BLOCKED_WATCH_NOTE, "s"}, {STR_RECORD_HOST_RELATIVE, "s"},
    {STR_RECORD_SIZE_OVER, "d"}, {STR_RECORD_SIZE, "d"}, {STR_SUBCERT_PIN_NOTE, "s"}, {STR_TRAY_CHAIN, "ss"},
    {STR_TRAY_FEE, "s"}, {STR_TRAY_RENT, "s"}, {STR_TRAY_MESH, "ds"}, {STR_OP_CLAIM, "s"}, {STR_OP_COMMIT, "s"},
    {STR_OP_RENEW_ONE, "s"}, {STR_OP_RENEW_N, "d"}, {STR_OP_TRANSFER_ONE, "s"}, {STR_OP_TRANSFER_N, "d"},
    {STR_OP_LIST, "s"}, {STR_OP_RELEASE_ONE, "s"}, {STR_OP_RELEASE_N, "d"}, {STR_OP_OFFER, "s"},
    {STR_OP_RESERVE, "s"}, {STR_OP_SETTLE, "s"}, {STR_OP_BUY, "s"}, {STR_OPS_HOLD_CAP, "d"},
    {STR_OPS_HOLD_NAME, "s"}, {STR_OPS_OTHER_TXID, "ds"}, {STR_OPS_NEVER_SENT, "ds"}, {STR_OPS_OUTBID, "s"},
    {STR_OPS_NOT_RESERVABLE, "s"},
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
    EXPECT_STREQ(ui_str(STR_CANCEL), "cancel");
    EXPECT_STREQ(ui_str(STR_SYNCED), "synced");
    EXPECT_STREQ(ui_str(STR_SYNCING), "syncing…");
    EXPECT_STREQ(ui_str(STR_SEND_INVALID_AMOUNT), "not a valid amount");
    EXPECT_STREQ(ui_str(STR_SETTINGS_MODE), "mode"); // shown by no screen, keeps its place
    EXPECT_STREQ(ui_str(STR_OP_SEND), "send");
    EXPECT_STREQ(ui_str(STR_OPS_GATE_KEY), "wallet key unavailable — check the launch log");
    EXPECT_STREQ(ui_str(STR_OPS_GATE_FULL), "the op queue is full — wait for the next block");
    EXPECT_STREQ(ui_str(STR_OPS_NOT_RESERVABLE),
                 "'%s' is no longer reservable — the listing ended before the reserve folded");
    EXPECT_STREQ(ui_str(STR_EN_COUNT), "…");
    EXPECT_STREQ(ui_str(STR_ADDED_BASE - 1), "…");
    EXPECT_STREQ(ui_str(STR_ADDED_BASE + STR_EN_ADDED_COUNT), "…");
    EXPECT_STREQ(ui_str(100000), "…");
    EXPECT_STREQ(ui_str(0xFFFFFFFFu), "…");
    EXPECT_STREQ(STR_EN[STR_DNS_PUBLISH_NOTE], "records publish to the DNS mesh, owner-signed by this wallet · TXT "
                                               "host \"_site\" is your Discover description");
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
// plain text, but for the formats that take a text, the web-access exit status and the
// process id an authentication agent is started for.
TEST(StringTable, AddedEntries) {
    for (int i = 0; i < STR_EN_ADDED_COUNT; i++) {
        ASSERT_NE(STR_EN_ADDED[i], nullptr) << i;
        const uint32_t n = STR_ADDED_BASE + (uint32_t)i;
        EXPECT_EQ(ui_str(n), STR_EN_ADDED[i]);
        EXPECT_TRUE(valid_utf8(STR_EN_ADDED[i])) << i;
        // The chain db's path in the status popup's advice, the fault's word in the tray, the
        // run's own line in the popup and a landed op's label are texts too.
        const bool text_arg = n == STR_WEB_NOT_ENABLED || n == STR_WEB_NOT_REMOVED || n == STR_TRAY_CHAIN_FAULT ||
                              n == STR_POPUP_LAST_RUN || n == STR_ADVICE_DB_DAMAGED || n == STR_ADVICE_DB_UNOPENABLE ||
                              n == STR_ADVICE_DB_READONLY || n == STR_ADVICE_DB_FAILED || n == STR_ADVICE_DISK_FULL ||
                              n == STR_ADVICE_ROLLBACK_FAILED || n == STR_POP_UNSENT || n == STR_STATUS_LANDED;
        const char *want = text_arg                        ? "s"
                           : n == STR_ADVICE_NO_PEER_KNOWN  ? "ss"  // the chain db's path, then the coin
                           : n == STR_WEB_HELPER_STATUS     ? "d"
                           : n == STR_WEB_NO_AGENT          ? "d"  // this process's id
                                                            : "";
        EXPECT_EQ(conversions(STR_EN_ADDED[i]), want) << i;
    }
    EXPECT_STREQ(ui_str(STR_HELPER_MISSING), "web access needs the vexonet package — install it first");
}

TEST(StringTable, MendedTexts) {
    // The signing key's home is filled in by the Receive screen from the signer's backend.
    EXPECT_STREQ(ui_str(STR_RECEIVE_SIGNING_KEY), "signing key: %s");
    char buf[128];
    std::snprintf(buf, sizeof buf, ui_str(STR_RECEIVE_SIGNING_KEY), "file (~/.local/share/vexonet)");
    EXPECT_STREQ(buf, "signing key: file (~/.local/share/vexonet)");
    // As the Receive screen fills it: from the signer, naming the store in use.
    std::snprintf(buf, sizeof buf, ui_str(STR_RECEIVE_SIGNING_KEY), signer_backend());
    EXPECT_EQ(std::strncmp(buf, "signing key: ", 13), 0);
    EXPECT_GT(std::strlen(buf), 13u);
    EXPECT_EQ(std::strstr(buf, "macOS"), nullptr) << buf;
    // The port redirect goes to the proxy's redirect listener.
    EXPECT_STREQ(ui_str(STR_SETTINGS_PORT_REDIRECT), "port redirect :443→:8445");
    // No text speaks of another system's keychain.
    for (int n = 0; n < STR_EN_COUNT; n++) {
        EXPECT_EQ(std::strstr(STR_EN[n], "macOS"), nullptr) << n;
        EXPECT_EQ(std::strstr(STR_EN[n], "Mac."), nullptr) << n;
        EXPECT_EQ(std::strstr(STR_EN[n], "Keychain"), nullptr) << n;
    }
    EXPECT_NE(std::strstr(ui_str(STR_BACKUP_TEXT), "this computer"), nullptr);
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
