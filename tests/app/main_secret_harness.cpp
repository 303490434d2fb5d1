// Runs secret-store checks inside a session that the test set up (a private D-Bus session
// with gnome-keyring, or the file backend). Prints one line per check; exit status 0 when
// every check passed.
//   secret_harness contract         the store's contract on the backend in use
//   secret_harness set NAME HEX     platform_secret_set, prints "set=%d"
//   secret_harness get NAME         platform_secret_get (64-byte buffer), prints "get=%d HEX"
//   secret_harness del NAME         platform_secret_del, prints "del=%d"
//   secret_harness backend          prints the backend number and its description
//   secret_harness wallet ...       wallet checks (secret_harness_wallet.cpp)
//   secret_harness fake-filemanager / reveal   (secret_harness_filemanager.cpp)
//   secret_harness choose-folder N SIZE  N folder choosers in turn (SIZE-byte buffer), each
//                                        printing "chosen=%d PATH" when it closes
#include "platform/platform.h"
#include "secret_harness.h"

#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/test_util.h"

namespace {

// Exercises the platform secret store from a separate process, so that a test can judge it by
// printed lines and exit status. main picks one command per run; the contract command walks an
// item through its whole life and reports each step through check, which counts failures in g_fail
// for the exit status. To verify what the store's own interface cannot show, two helpers reach the
// backend directly, through libsecret or the file system. The single-step commands exit with 0
// even when the store refuses, so callers must read the printed result.
int g_fail = 0;

// A failure is counted but does not stop the run, so later checks still report. Tests match on the
// leading "ok" or "FAIL".
void check(bool ok, const char *what, const std::string &detail = "") {
    printf("%s %s%s%s\n", ok ? "ok" : "FAIL", what, detail.empty() ? "" : " ", detail.c_str());
    if (!ok) g_fail++;
}

// The first variable that is set and not empty wins. The result may point into the environment, so
// it must not be freed.
const char *service() {
    for (const char *var : {"VEXONET_SECRET_SERVICE_NAME", "VEXONET_KEYCHAIN_SERVICE"}) {
        const char *s = getenv(var);
        if (s && *s) return s;
    }
    return "vexonet";
}

// Built once and kept for the life of the process, because the pointer is handed to libsecret on
// every call.
const SecretSchema *schema() {
    static SecretSchema s = [] {
        SecretSchema x;
        // libsecret reads attributes until a null name, so the zeroed remainder ends the list
        // after "account". Zero flags also mean that the schema name takes part in matching.
        memset(&x, 0, sizeof x);
        x.name = "com.vexonet.Secret";
        x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return x;
    }();
    return &s;
}

// Object paths of our items with this account in the default collection.
std::vector<std::string> ss_items(const char *account) {
    std::vector<std::string> out;
    GError *err = nullptr;
    SecretService *svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (!svc) {
        g_clear_error(&err);
        return out;
    }
    GHashTable *attrs = secret_attributes_build(schema(), "service", service(), "account",
                                                account, nullptr);
    // SECRET_SEARCH_ALL is needed to see duplicates: without it one match at most comes back, and
    // a replace that left two items would look correct.
    GList *l = secret_service_search_sync(svc, schema(), attrs, SECRET_SEARCH_ALL, nullptr, &err);
    for (GList *i = l; i; i = i->next)
        out.push_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(i->data)));
    // Releases the list and the item references; the paths were copied into strings before this.
    g_list_free_full(l, g_object_unref);
    g_hash_table_unref(attrs);
    g_clear_error(&err);
    g_object_unref(svc);
    return out;
}

// An item that exists but holds no bytes, made behind the store's back.
bool make_empty(const char *account) {
    if (platform_secret_backend() == PLATFORM_SECRET_FILE) {
        char dir[700];
        platform_data_path("secrets", dir, sizeof dir);
        // Results of mkdir are ignored, as the folders may already exist; if one is really
        // missing, the open below fails and reports it.
        mkdir(dir, 0700);
        std::string sd = std::string(dir) + "/" + service();
        mkdir(sd.c_str(), 0700);
        int fd = open((sd + "/" + account).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0) return false;
        close(fd);
        return true;
    }
    GError *err = nullptr;
    SecretValue *v = secret_value_new("", 0, "application/octet-stream");
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, "empty",
                                                    v, nullptr, &err, "service", service(),
                                                    "account", account, nullptr);
    secret_value_unref(v);
    g_clear_error(&err);
    return ok;
}

// The steps build on each other: the replace needs the item stored before it, and the refusals at
// the end run after that item is deleted. Both items are removed on the way, so the command can be
// repeated in one session.
int contract() {
    uint8_t buf[64];
    const char *a = "contract-item";
    // Clears what an earlier, interrupted run may have left, so that the first read really is of a
    // missing item.
    platform_secret_del(a);
    check(platform_secret_get(a, buf, sizeof buf) == 0, "missing item reads 0");

    // The two values differ in length as well as content, so a replace that kept the old 16-byte
    // size would show up. The largest byte of v2 is 19 * 13 = 247, so nothing wraps.
    uint8_t v1[16], v2[20];
    for (int i = 0; i < 16; i++) v1[i] = (uint8_t)(0xa0 + i);
    for (int i = 0; i < 20; i++) v2[i] = (uint8_t)(i * 13);
    check(platform_secret_set(a, v1, 16) == 1, "store");
    // Clearing the buffer ensures that matching bytes came from this read.
    memset(buf, 0, sizeof buf);
    int n = platform_secret_get(a, buf, sizeof buf);
    check(n == 16 && !memcmp(buf, v1, 16), "round trip", "n=" + std::to_string(n));
    check(platform_secret_get(a, buf, 15) == -1, "buffer one byte short reads -1");
    check(platform_secret_get(a, buf, 16) == 16, "buffer of exactly the size reads");

    std::vector<std::string> before;
    // Object paths are compared before and after: equal lists of one entry prove that the item was
    // updated in place, not deleted and created again or duplicated. The file backend has no such
    // paths and skips this.
    if (platform_secret_backend() == PLATFORM_SECRET_SERVICE) before = ss_items(a);
    check(platform_secret_set(a, v2, 20) == 1, "replace");
    n = platform_secret_get(a, buf, sizeof buf);
    check(n == 20 && !memcmp(buf, v2, 20), "replace gives the new data");
    if (platform_secret_backend() == PLATFORM_SECRET_SERVICE) {
        auto after = ss_items(a);
        check(before.size() == 1 && after == before, "replace keeps the one item",
              std::to_string(before.size()) + "/" + std::to_string(after.size()));
    }

    check(platform_secret_del(a) == 1, "delete");
    check(platform_secret_get(a, buf, sizeof buf) == 0, "deleted item reads 0");
    // Deletion reports the end state, not whether anything was there, so callers need not check
    // first.
    check(platform_secret_del(a) == 1, "deleting a missing item gives 1");

    const char *e = "contract-empty";
    platform_secret_del(e);
    check(make_empty(e), "empty item made");
    // An existing but empty item counts as an error, distinct from the 0 of a missing one, so a
    // damaged secret is not taken for one never stored.
    check(platform_secret_get(e, buf, sizeof buf) == -1, "empty item reads -1");
    platform_secret_del(e);

    check(platform_secret_set(nullptr, v1, 16) == 0 && platform_secret_set(a, nullptr, 16) == 0 &&
              platform_secret_set(a, v1, 0) == 0,
          "missing arguments refused");
    check(platform_secret_get(nullptr, buf, 16) == 0 && platform_secret_get(a, nullptr, 16) == 0,
          "get without arguments gives 0");
    // A get separates a bad name (-1) from a missing argument (0), whereas a set gives 0 for both.
    check(platform_secret_get("../x", buf, 16) == -1 && platform_secret_set("a/b", v1, 16) == 0 &&
              platform_secret_set("..", v1, 16) == 0,
          "bad item names refused");
    return g_fail ? 1 : 0;
}

}  // namespace

// An unknown command or a wrong argument count falls through to exit status 2, distinct from the 1
// of failed checks.
int main(int argc, char **argv) {
    if (argc < 2) return 2;
    std::string cmd = argv[1];
    if (cmd == "contract") return contract();
    if (cmd == "set" && argc == 4) {
        auto v = vt::from_hex(argv[3]);
        int r = platform_secret_set(argv[2], v.data(), (int)v.size());
        printf("set=%d\n", r);
        return 0;
    }
    if (cmd == "get" && argc == 3) {
        uint8_t buf[64];
        int r = platform_secret_get(argv[2], buf, sizeof buf);
        // The guard also keeps a negative result from becoming a huge length in the cast to
        // size_t.
        printf("get=%d %s\n", r, r > 0 ? vt::to_hex(buf, (size_t)r).c_str() : "");
        return 0;
    }
    if (cmd == "del" && argc == 3) {
        printf("del=%d\n", platform_secret_del(argv[2]));
        return 0;
    }
    if (cmd == "backend") {
        printf("backend=%d %s\n", platform_secret_backend(), platform_secret_backend_desc());
        return 0;
    }
    if (cmd == "choose-folder" && argc == 4) {
        int n = atoi(argv[2]);
        size_t size = (size_t)atoi(argv[3]);
        // At least one zeroed byte is allocated so that the print below has a terminated string
        // even for SIZE 0, while the chooser is still told the requested size.
        std::vector<char> buf(size ? size : 1);
        for (int i = 0; i < n; i++) {
            int r = platform_choose_directory(buf.data(), size);
            printf("chosen=%d %s\n", r, buf.data());
            // Output to a pipe is buffered, so without the flush the test would not see a result
            // until the process ended.
            fflush(stdout);
        }
        return 0;
    }
    // Skips the program name and the command, so the handler's arguments start at its own first
    // word.
    if (cmd == "wallet") return harness_wallet(argc - 2, argv + 2);
    if (cmd == "fake-filemanager" || cmd == "reveal")
        return harness_filemanager(argc - 2, argv + 2, cmd.c_str());
    return 2;
}
