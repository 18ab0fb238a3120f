// Credentials in the Secret Service (gnome-keyring, KWallet) through libsecret.
// One item per credential in the default collection, found by its "service"
// and "account" attributes; the secret is stored as given (UTF-16LE bytes,
// as on Windows). Nothing here ever unlocks a collection, since that could put
// up a prompt and hold the caller; a locked or missing keyring is reported as
// no storage access, and every call ends by its deadline.
#include "platform/credentials.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace app::platform {
namespace {

using Kind = CredentialError::Kind;

// The flag leaves the schema name out of matching, so a search goes by the two attributes alone.
// The null name in the third entry ends the list.
const SecretSchema* credential_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.vessiront.desktop.Credential";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Cancels the operations that use it once the deadline has passed.
class Deadline {
public:
    // The thread sleeps until the deadline or until the destructor sets done_, whichever comes
    // first, so each Deadline costs one thread for as long as it exists.
    explicit Deadline(CredentialDeadline at) : cancellable_(g_cancellable_new()) {
        thread_ = std::thread([this, at] {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_until(lock, at, [this] { return done_; })) {
                // Set before the cancel and under the mutex, so a call that fails because of the
                // cancel already finds expired() true.
                expired_ = true;
                g_cancellable_cancel(cancellable_);
            }
        });
    }
    ~Deadline() {
        {
            // Wakes the thread early and joins it before the cancellable is released, since the
            // thread may still be about to cancel it.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* cancellable() const { return cancellable_; }
    bool expired() {
        std::lock_guard lock(mutex_);
        return expired_;
    }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool expired_ = false;
    std::thread thread_;
};

// An expired deadline is tested first, because the cancelled call's own message would say only
// that it was cancelled. D-Bus and I/O errors, a locked item and a missing object count as no
// storage access; anything else, a null e included, is Kind::Platform.
CredentialError from_gerror(GError* e, Deadline& deadline, const char* what) {
    std::string detail = std::string(what) + ": ";
    if (deadline.expired()) {
        detail += "the Secret Service did not answer in time";
        return {Kind::NoStorageAccess, 0, detail};
    }
    detail += e ? e->message : "unknown error";
    bool no_access = e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR ||
                           (e->domain == SECRET_ERROR && (e->code == SECRET_ERROR_IS_LOCKED ||
                                                          e->code == SECRET_ERROR_NO_SUCH_OBJECT)));
    return {no_access ? Kind::NoStorageAccess : Kind::Platform, 0, detail};
}

// One connection for one store operation. The deadline runs from construction and covers connect
// as well as the calls made with cancellable(), which use the same error slot in turn.
class Session {
public:
    explicit Session(CredentialDeadline at) : deadline_(at) {}
    ~Session() {
        if (error_) g_error_free(error_);
        if (service_) g_object_unref(service_);
    }
    CredentialFailure connect() {
        service_ = secret_service_get_sync(SECRET_SERVICE_NONE, deadline_.cancellable(), &error_);
        if (!service_) return fail("connecting to the Secret Service");
        // GLib's shared session connection ends the process when the bus
        // goes away; losing the keyring must not end the program.
        g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service_)), FALSE);
        return std::nullopt;
    }
    // Clears the error slot as well, because GLib requires it to be null when the next call is
    // given it.
    CredentialError fail(const char* what) {
        CredentialError e = from_gerror(error_, deadline_, what);
        if (error_) g_clear_error(&error_);
        return e;
    }
    SecretService* service() const { return service_; }
    GCancellable* cancellable() const { return deadline_.cancellable(); }
    GError** error() { return &error_; }

private:
    Deadline deadline_;
    SecretService* service_ = nullptr;
    GError* error_ = nullptr;
};

GHashTable* attributes_for(const CredentialId& id) {
    return secret_attributes_build(credential_schema(), "service", id.service.c_str(), "account",
                                   id.account.c_str(), nullptr);
}

// Items with these attributes, locked ones included; nothing is unlocked.
CredentialFailure search(Session& s, const CredentialId& id, bool load_secrets, GList** items) {
    GHashTable* attrs = attributes_for(id);
    int flags = SECRET_SEARCH_ALL;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    *items = secret_service_search_sync(s.service(), credential_schema(), attrs,
                                        static_cast<SecretSearchFlags>(flags), s.cancellable(), s.error());
    g_hash_table_unref(attrs);
    // An empty result is not a failure: a null list without an error means that nothing matched.
    // On failure the list is null too, so callers have nothing to free.
    if (!*items && *s.error()) return s.fail("searching the keyring");
    return std::nullopt;
}

// Drops the list and its reference to each item, so anything needed afterwards must hold a
// reference of its own.
void free_items(GList* items) { g_list_free_full(items, g_object_unref); }

CredentialError locked() {
    return {Kind::NoStorageAccess, 0, "the keyring holding the credential is locked"};
}

// A new item in the default collection, which must exist and be unlocked.
CredentialFailure create(Session& s, const CredentialId& id, SecretValue* value) {
    SecretCollection* collection = secret_collection_for_alias_sync(
        s.service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, s.cancellable(), s.error());
    // A null collection without an error means that the default alias points nowhere, which is
    // reported apart from a failed call.
    if (!collection) {
        if (*s.error()) return s.fail("finding the default keyring");
        return CredentialError{Kind::NoStorageAccess, 0, "the Secret Service has no default keyring"};
    }
    // The lock state and the path are copied out before the collection is released, because the
    // path string belongs to the proxy.
    bool is_locked = secret_collection_get_locked(collection);
    std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
    g_object_unref(collection);
    if (is_locked) return CredentialError{Kind::NoStorageAccess, 0, "the default keyring is locked"};
    GHashTable* attrs = attributes_for(id);
    std::string label = id.target();
    gboolean ok = secret_service_store_sync(s.service(), credential_schema(), attrs, path.c_str(), label.c_str(),
                                            value, s.cancellable(), s.error());
    g_hash_table_unref(attrs);
    if (!ok) return s.fail("storing the credential");
    return std::nullopt;
}

class SecretServiceStore final : public CredentialStore {
public:
    CredentialFailure write(const CredentialId& id, const SecretBytes& secret, CredentialDeadline deadline) override {
        Session s(deadline);
        if (auto e = s.connect()) return e;
        // An existing item (also one written by another build, whose schema
        // name may differ) gets the new secret, so one item per credential
        // remains.
        GList* items = nullptr;
        if (auto e = search(s, id, false, &items)) return e;
        // Every match is checked before any is changed, so a locked duplicate leaves the stored
        // items as they were.
        for (GList* l = items; l; l = l->next) {
            if (secret_item_get_locked(SECRET_ITEM(l->data))) {
                free_items(items);
                return locked();
            }
        }
        // libsecret keeps secret values in memory it wipes on release.
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                              static_cast<gssize>(secret.size()), "application/octet-stream");
        CredentialFailure result;
        // The first item gets the new secret before the others are deleted, so a failed deletion
        // still leaves the new secret stored. With three matches, one is rewritten and two are
        // deleted; the first failure ends the work.
        if (items) {
            if (!secret_item_set_secret_sync(SECRET_ITEM(items->data), value, s.cancellable(), s.error()))
                result = s.fail("replacing the credential");
            for (GList* l = items->next; l && !result; l = l->next)
                if (!secret_item_delete_sync(SECRET_ITEM(l->data), s.cancellable(), s.error()))
                    result = s.fail("deleting a duplicate of the credential");
        } else {
            result = create(s, id, value);
        }
        secret_value_unref(value);
        free_items(items);
        return result;
    }

    CredentialFailure read(const CredentialId& id, SecretBytes& out, CredentialDeadline deadline) override {
        // Wiped first, so a failed read cannot leave an earlier secret in out.
        out.wipe();
        Session s(deadline);
        if (auto e = s.connect()) return e;
        GList* items = nullptr;
        if (auto e = search(s, id, true, &items)) return e;
        if (!items) return CredentialError{Kind::NotFound, 0, {}};
        SecretItem* chosen = nullptr;
        // The first unlocked match is used; the locked error is returned only when no match is
        // unlocked.
        for (GList* l = items; l; l = l->next) {
            if (!secret_item_get_locked(SECRET_ITEM(l->data))) {
                chosen = SECRET_ITEM(l->data);
                break;
            }
        }
        if (!chosen) {
            free_items(items);
            return locked();
        }
        // The value comes with its own reference, so it outlives the items freed on the next line.
        SecretValue* value = secret_item_get_secret(chosen);
        free_items(items);
        if (!value) return CredentialError{Kind::Platform, 0, "the keyring returned no secret for the item"};
        // The length has to come from libsecret: UTF-16LE text holds zero bytes, for example 41 00
        // for the letter A, so a scan for a terminator would stop early.
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        out = SecretBytes(reinterpret_cast<const uint8_t*>(bytes), length);
        secret_value_unref(value);
        return std::nullopt;
    }

    CredentialFailure remove(const CredentialId& id, CredentialDeadline deadline) override {
        Session s(deadline);
        if (auto e = s.connect()) return e;
        GList* items = nullptr;
        if (auto e = search(s, id, false, &items)) return e;
        if (!items) return CredentialError{Kind::NotFound, 0, {}};
        CredentialFailure result;
        // Duplicates are deleted too. The loop stops at the first locked item or failed deletion,
        // and earlier deletions stand: with the second of three locked, the first is gone and the
        // third is untouched.
        for (GList* l = items; l && !result; l = l->next) {
            SecretItem* item = SECRET_ITEM(l->data);
            if (secret_item_get_locked(item)) {
                result = locked();
            } else if (!secret_item_delete_sync(item, s.cancellable(), s.error())) {
                result = s.fail("deleting the credential");
            }
        }
        free_items(items);
        return result;
    }
};

}  // namespace

}  // namespace app::platform

// C linkage keeps the symbol name unmangled, so it can be looked up by name with dlsym. The store
// is a function static built on the first call, so the caller must not delete it.
extern "C" app::platform::CredentialStore* quorvinel_keyring_entry() {
    static app::platform::SecretServiceStore instance;
    return &instance;
}
