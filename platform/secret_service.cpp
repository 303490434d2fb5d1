// Secret Service backend of the secret store (libsecret): items of the schema
// "com.vexonet.Secret" with the string attributes service and account, in the default
// collection only. A locked collection gets one unlock attempt and otherwise reads as refused,
// so that a locked keyring never looks like a missing wallet.
#include "platform/platform_internal.h"

#include <libsecret/secret.h>

#include <cstdio>
#include <cstring>

namespace {

// Stores, reads and deletes secrets as keyring items found by service and account. Each operation
// first gets an unlocked default collection from open_default, then searches it through find, and
// works on the items returned. The small owner types release the service, collection, attribute
// table and result list on every return path. Reads keep "nothing stored" (0) apart from "refused"
// (-1), while writes and deletes report plain success or failure.
const SecretSchema *schema() {
    static const SecretSchema s = [] {
        // Zeroing first leaves the name after the two attributes null, which is how libsecret
        // finds the end of the list.
        SecretSchema x;
        memset(&x, 0, sizeof x);
        x.name = "com.vexonet.Secret";
        x.flags = SECRET_SCHEMA_NONE;
        x.attributes[0].name = "service";
        x.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        x.attributes[1].name = "account";
        x.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return x;
    }();
    return &s;
}

// Owns one GObject reference. open_default fills p directly, and copying is deleted because two
// owners would drop the same reference twice.
template <typename T> struct GRef {
    T *p = nullptr;
    GRef() = default;
    explicit GRef(T *x) : p(x) {}
    ~GRef() {
        if (p) g_object_unref(p);
    }
    GRef(const GRef &) = delete;
    GRef &operator=(const GRef &) = delete;
};

// The table has no free functions and borrows its strings, so service and account must outlive it.
struct Attrs {
    GHashTable *h;
    Attrs(const char *service, const char *account) {
        h = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(h, (gpointer) "service", (gpointer)service);
        g_hash_table_insert(h, (gpointer) "account", (gpointer)account);
    }
    ~Attrs() { g_hash_table_unref(h); }
};

struct ItemList {
    GList *l = nullptr;
    ~ItemList() {
        if (l) g_list_free_full(l, g_object_unref);
    }
};

// Takes over err and frees it, so a caller must not use its own pointer afterwards. A null err
// prints nothing, which lets callers pass it without checking.
void note(const char *what, GError *err) {
    if (err) fprintf(stderr, "secret: %s: %s\n", what, err->message);
    g_clear_error(&err);
}

// Opens the service and the default collection, unlocked. 1 ready, 0 no default collection
// (nothing stored there), -1 refused (no service, or still locked after one attempt).
int open_default(GRef<SecretService> *svc, GRef<SecretCollection> *coll) {
    if (!plat_session_bus_present()) return -1;
    GError *err = nullptr;
    svc->p = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!svc->p) {
        note("cannot reach the Secret Service", err);
        return -1;
    }
    coll->p = secret_collection_for_alias_sync(svc->p, SECRET_COLLECTION_DEFAULT,
                                               SECRET_COLLECTION_NONE, nullptr, &err);
    // Null without an error means that no default collection is set, which is 0; null with an
    // error is a refusal.
    if (!coll->p) {
        if (err) {
            note("default collection", err);
            return -1;
        }
        return 0;
    }
    // gnome-keyring's session collection lives in memory only: a key stored there would be
    // lost at logout, so it never counts as the default.
    const char *path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(coll->p));
    if (path && g_str_has_suffix(path, "/collection/session")) return 0;
    if (secret_collection_get_locked(coll->p)) {
        // A one-element list on the stack is enough for the call and must not be freed. The unlock
        // result and its error are dropped, since the lock state read again below decides.
        GList one = {coll->p, nullptr, nullptr};
        GList *unlocked = nullptr;
        secret_service_unlock_sync(svc->p, &one, nullptr, &unlocked, &err);
        g_clear_error(&err);
        if (unlocked) g_list_free_full(unlocked, g_object_unref);
        if (secret_collection_get_locked(coll->p)) {
            fprintf(stderr, "secret: the default keyring is locked\n");
            return -1;
        }
    }
    return 1;
}

// Items of ours with these attributes in the collection; -1 on failure.
int find(SecretCollection *coll, const char *service, const char *account, ItemList *out,
         bool load) {
    Attrs a(service, account);
    GError *err = nullptr;
    // SECRET_SEARCH_ALL returns all matches instead of just one, which deletion relies on. Secrets
    // are loaded only for reads.
    int flags = SECRET_SEARCH_ALL | (load ? SECRET_SEARCH_LOAD_SECRETS : 0);
    out->l = secret_collection_search_sync(coll, schema(), a.h, (SecretSearchFlags)flags, nullptr,
                                           &err);
    // The error decides, not the list, because a null list is also the normal result of no match.
    if (err) {
        note("search", err);
        return -1;
    }
    return (int)g_list_length(out->l);
}

}  // namespace

int secret_ss_get(const char *service, const char *account, uint8_t *buf, int len) {
    GRef<SecretService> svc;
    GRef<SecretCollection> coll;
    int o = open_default(&svc, &coll);
    if (o <= 0) return o;
    ItemList items;
    int n = find(coll.p, service, account, &items, true);
    if (n < 0) return -1;
    if (n == 0) return 0;
    SecretItem *item = (SecretItem *)items.l->data;
    if (secret_item_get_locked(item)) return -1;
    // Returns a reference that must be released, or null when the search did not load the secret;
    // then it is loaded explicitly and asked for again.
    SecretValue *v = secret_item_get_secret(item);
    if (!v) {
        GError *err = nullptr;
        if (!secret_item_load_secret_sync(item, nullptr, &err)) {
            note("load", err);
            return -1;
        }
        v = secret_item_get_secret(item);
        if (!v) return -1;
    }
    gsize vlen = 0;
    const gchar *bytes = secret_value_get(v, &vlen);
    int r = -1;
    // A secret that does not fit is refused, not cut: 40 stored bytes with len 32 return -1 and
    // leave buf untouched.
    if (bytes && vlen > 0 && vlen <= (gsize)len) {
        memcpy(buf, bytes, vlen);
        r = (int)vlen;
    }
    secret_value_unref(v);
    return r;
}

int secret_ss_set(const char *service, const char *account, const uint8_t *data, int len) {
    if (!data || len <= 0) return 0;
    GRef<SecretService> svc;
    GRef<SecretCollection> coll;
    // Having no default collection is a failure here, as no collection is created for the item.
    if (open_default(&svc, &coll) <= 0) return 0;
    ItemList items;
    int n = find(coll.p, service, account, &items, false);
    if (n < 0) return 0;
    SecretValue *v = secret_value_new((const gchar *)data, len, "application/octet-stream");
    GError *err = nullptr;
    int ok = 0;
    if (n > 0) {
        // Keep the item; replace only its data.
        ok = secret_item_set_secret_sync((SecretItem *)items.l->data, v, nullptr, &err) ? 1 : 0;
        note("store", err);
    } else {
        Attrs a(service, account);
        char label[160];
        snprintf(label, sizeof label, "VexoNet %s (%s)", account, service);
        SecretItem *item = secret_item_create_sync(coll.p, schema(), a.h, label, v,
                                                   SECRET_ITEM_CREATE_REPLACE, nullptr, &err);
        note("create", err);
        if (item) {
            ok = 1;
            g_object_unref(item);
        }
    }
    secret_value_unref(v);
    return ok;
}

int secret_ss_del(const char *service, const char *account) {
    GRef<SecretService> svc;
    GRef<SecretCollection> coll;
    int o = open_default(&svc, &coll);
    // Without a default collection there is nothing to delete, so this counts as success, as does
    // a search with no match.
    if (o == 0) return 1;
    if (o < 0) return 0;
    ItemList items;
    int n = find(coll.p, service, account, &items, false);
    if (n < 0) return 0;
    // Deletes every match, so no duplicate is left to be found by a later read. A failure stops
    // the loop with earlier items already gone; a repeated call searches again and handles the
    // rest.
    for (GList *i = items.l; i; i = i->next) {
        GError *err = nullptr;
        if (!secret_item_delete_sync((SecretItem *)i->data, nullptr, &err)) {
            note("delete", err);
            return 0;
        }
    }
    return 1;
}
