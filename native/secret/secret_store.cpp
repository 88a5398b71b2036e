/*
 * Keeps credentials as items of the desktop's Secret Service through libsecret, each identified by
 * service, account and the home that platform::credential_home() gives, so separate homes do not
 * share items. Storing, reading and removing each run under the store's one mutex and first obtain
 * the service through connect(). Other attributes travel with an item but are not part of its
 * identity: a search ignores them, and storing under the same identity replaces them. Small
 * holders release the GLib objects on each return path, early error returns included.
 */
#include "secret_store.h"

#include <libsecret/secret.h>

#include <mutex>
#include <set>

namespace corvane::native {

namespace {

// With SECRET_SCHEMA_NONE libsecret also matches the schema's name, kept in the item as
// xdg:schema, so items stored under another name would no longer be found. The entry with the null
// name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema value = {
        "app.corvane.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"home", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {platform::k_attribute_kind, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {platform::k_attribute_base_url, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

// What get() leaves out of the attributes it returns: the three that form the identity and the one
// libsecret adds itself.
const std::set<std::string>& identity_attributes() {
    static const std::set<std::string> names = {"service", "account", "home", "xdg:schema"};
    return names;
}

// RAII holders for the GLib objects used here.
struct ErrorHolder {
    // GLib expects the error pointer to be null when a call starts, so each call gets a fresh
    // holder.
    GError* error = nullptr;
    ~ErrorHolder() { if (error) g_error_free(error); }
    std::string text() const { return error && error->message ? error->message : "unknown error"; }
};
struct TableHolder {
    GHashTable* table;
    // The table frees its keys and values with g_free, which is why set() inserts copies made by
    // g_strdup.
    TableHolder() : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {}
    // Takes over the caller's reference, such as the one secret_item_get_attributes returns, and
    // drops it at the end.
    explicit TableHolder(GHashTable* adopted) : table(adopted) {}
    ~TableHolder() { if (table) g_hash_table_unref(table); }
    void set(const std::string& key, const std::string& value) {
        g_hash_table_insert(table, g_strdup(key.c_str()), g_strdup(value.c_str()));
    }
};
struct ObjectHolder {
    gpointer object = nullptr;
    ~ObjectHolder() { if (object) g_object_unref(object); }
};
struct ListHolder {
    GList* list = nullptr;
    // Drops each item's reference and then the list itself; a null list is GLib's empty list and
    // needs no check.
    ~ListHolder() { g_list_free_full(list, g_object_unref); }
};
struct ValueHolder {
    SecretValue* value = nullptr;
    ~ValueHolder() { if (value) secret_value_unref(value); }
};

std::string unavailable(const std::string& detail) {
    return "The Secret Service of the desktop is unavailable: " + detail;
}

class SecretCredentialStore : public platform::CredentialStore {
public:
    Result<void> put(const platform::CredentialKey& key, const SecretBytes& secret,
                     const std::map<std::string, std::string>& attributes) override {
        std::lock_guard lock(m_mutex);
        std::string home = TRY(platform::credential_home());
        // Checked before the service is contacted, so an unsupported name leaves the stored items
        // as they were.
        for (const auto& [name, value] : attributes) {
            if (name != platform::k_attribute_kind && name != platform::k_attribute_base_url)
                return Error("Unsupported credential attribute " + name);
        }
        ObjectHolder service;
        TRY(connect(service));

        TableHolder wanted;
        wanted.set("service", key.service);
        wanted.set("account", key.account);
        wanted.set("home", home);
        for (const auto& [name, value] : attributes) wanted.set(name, value);
        ValueHolder value;
        // The value gets its own copy of the bytes, and the explicit length lets a secret contain
        // zero bytes.
        value.value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                       static_cast<gssize>(secret.size()), "application/octet-stream");
        std::string label = "Corvane: " + key.service + " " + key.account;
        ErrorHolder error;
        // An item with exactly these attributes is replaced in place.
        if (!secret_service_store_sync(static_cast<SecretService*>(service.object), schema(), wanted.table,
                                       SECRET_COLLECTION_DEFAULT, label.c_str(), value.value, nullptr,
                                       &error.error))
            return Error(unavailable(error.text()));

        // Items of the same name with other attributes go only after the new one is stored, so
        // a failure never leaves the name without a secret.
        ListHolder items;
        // Finds the new item as well as older ones. If a key was stored with kind "a" and now with
        // kind "b", two items match; the loop keeps "b", which equals `wanted`, and deletes "a".
        // When a delete fails, put() answers an error although the new secret is already stored.
        TRY(search(service, key, home, SECRET_SEARCH_ALL, items));
        for (GList* node = items.list; node; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            TableHolder found(secret_item_get_attributes(item));
            if (same_attributes(found.table, wanted.table)) continue;
            ErrorHolder delete_error;
            if (!secret_item_delete_sync(item, nullptr, &delete_error.error))
                return Error(unavailable(delete_error.text()));
        }
        return {};
    }

    platform::CredentialLookup get(const platform::CredentialKey& key) override {
        std::lock_guard lock(m_mutex);
        platform::CredentialLookup lookup;
        auto fail = [&](std::string text) {
            lookup.status = platform::LookupStatus::Failure;
            lookup.error = std::move(text);
            return lookup;
        };
        auto home = platform::credential_home();
        if (!home) return fail(home.error_text());
        ObjectHolder service;
        if (auto connected = connect(service); !connected) return fail(connected.error_text());
        ListHolder items;
        auto searched = search(service, key, home.value(),
                               static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), items);
        if (!searched) return fail(searched.error_text());
        // No match is not a failure: the lookup goes back with its initial status and no error
        // text.
        if (!items.list) return lookup;
        auto* item = static_cast<SecretItem*>(items.list->data);
        // Still possible after the search, for instance when the user dismisses the unlock prompt.
        if (secret_item_get_locked(item)) return fail("The credential item is locked");
        ValueHolder value;
        value.value = secret_item_get_secret(item);
        if (!value.value) return fail("The credential item could not be read");
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.value, &length);
        lookup.status = platform::LookupStatus::Found;
        // `bytes` points into `value`, which has to live until the SecretBytes is built.
        lookup.secret = SecretBytes(reinterpret_cast<const uint8_t*>(bytes), length);
        TableHolder attributes(secret_item_get_attributes(item));
        GHashTableIter iter;
        gpointer name, text;
        g_hash_table_iter_init(&iter, attributes.table);
        while (g_hash_table_iter_next(&iter, &name, &text)) {
            std::string n = static_cast<const char*>(name);
            if (!identity_attributes().count(n)) lookup.attributes[n] = static_cast<const char*>(text);
        }
        return lookup;
    }

    Result<void> remove(const platform::CredentialKey& key) override {
        std::lock_guard lock(m_mutex);
        std::string home = TRY(platform::credential_home());
        ObjectHolder service;
        TRY(connect(service));
        TableHolder wanted;
        wanted.set("service", key.service);
        wanted.set("account", key.account);
        wanted.set("home", home);
        ErrorHolder error;
        // The query names only the identity, so items match whatever their kind or base URL. The
        // call returns false for "nothing removed" as well as for a failure; only the error tells
        // them apart, so removing an absent credential succeeds.
        secret_service_clear_sync(static_cast<SecretService*>(service.object), schema(), wanted.table, nullptr,
                                  &error.error);
        if (error.error) return Error(unavailable(error.text()));
        return {};
    }

private:
    static Result<void> connect(ObjectHolder& service) {
        ErrorHolder error;
        // Opening the session here, which the transfer of secrets needs, makes a missing service
        // show up as a connect error before any item is touched.
        service.object = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
        if (!service.object) return Error(unavailable(error.text()));
        return {};
    }

    static Result<void> search(ObjectHolder& service, const platform::CredentialKey& key, const std::string& home,
                               SecretSearchFlags flags, ListHolder& items) {
        TableHolder query;
        query.set("service", key.service);
        query.set("account", key.account);
        query.set("home", home);
        ErrorHolder error;
        // ALL is added for each caller, since libsecret otherwise returns at most one match.
        items.list = secret_service_search_sync(static_cast<SecretService*>(service.object), schema(), query.table,
                                                static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL), nullptr,
                                                &error.error);
        // A null list is also the normal result of a search without matches, so the error decides.
        if (error.error) return Error(unavailable(error.text()));
        return {};
    }

    // True when both tables hold the same names and values. Each found attribute is looked up in
    // `wanted`, and the count then shows whether one is missing: service, account and home found
    // against a `wanted` that also has a kind gives 3 against 4, so false.
    static bool same_attributes(GHashTable* found, GHashTable* wanted) {
        GHashTableIter iter;
        gpointer name, value;
        size_t compared = 0;
        g_hash_table_iter_init(&iter, found);
        while (g_hash_table_iter_next(&iter, &name, &value)) {
            std::string n = static_cast<const char*>(name);
            // libsecret adds this one and `wanted` never has it; if it were compared, put() would
            // take the item it just stored for an outdated one and delete it.
            if (n == "xdg:schema") continue;
            auto* other = static_cast<const char*>(g_hash_table_lookup(wanted, name));
            if (!other || std::string(other) != static_cast<const char*>(value)) return false;
            ++compared;
        }
        return compared == g_hash_table_size(wanted);
    }

    // Makes the store, search and delete of put() one step for other threads using this object;
    // two interleaved puts of one key could otherwise delete each other's new item.
    std::mutex m_mutex;
};

}  // namespace

std::unique_ptr<platform::CredentialStore> make_secret_credential_store() {
    return std::make_unique<SecretCredentialStore>();
}

}  // namespace corvane::native
