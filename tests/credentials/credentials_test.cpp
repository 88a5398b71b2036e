// Credential stores on real parts: libsecret against gnome-keyring in a private session bus (run
// through tests/support/keyring-rig.sh), the directory store, and corvane-headless as a child.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sys/stat.h>

#include "ai/model_settings.h"
#include "secret_store.h"
#include "support/test_support.h"

using namespace corvane;
using corvane::test::Headless;
using corvane::test::TempDir;
using platform::CredentialKey;
using platform::LookupStatus;

namespace {

// The account "main" is also the id of the model in the JSON inputs below.
const CredentialKey k_item{platform::k_model_key_service, "main"};

// Points the process at a home for the credential binding and restores the previous one.
class HomeScope {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not stay valid once the environment changes.
    explicit HomeScope(const std::filesystem::path& home) {
        if (const char* old = std::getenv("CORVANE_HOME")) m_old = old;
        ::setenv("CORVANE_HOME", home.c_str(), 1);
    }
    // Runs on an early return from a failed ASSERT too, so the next test does not inherit this
    // home. The tests declare the TempDir before the scope, so the variable is restored before the
    // directory object is destroyed.
    ~HomeScope() {
        if (m_old) ::setenv("CORVANE_HOME", m_old->c_str(), 1);
        else ::unsetenv("CORVANE_HOME");
    }

private:
    // Empty when the variable was not set; the destructor then unsets it again instead of leaving
    // an empty value.
    std::optional<std::string> m_old;
};

// Both persistent stores must behave alike.
struct StoreFactory {
    // Becomes part of the test name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // Receives a path below the fixture's scratch directory. The "secret" factory ignores it, so
    // its items are not confined to that directory.
    std::function<std::unique_ptr<platform::CredentialStore>(const std::filesystem::path& scratch)> make;
};

class PersistentStore : public ::testing::TestWithParam<StoreFactory> {
protected:
    // Builds a new object over the same place on each call. A second make() within a test
    // therefore shows what was persisted, not what the first object remembers.
    std::unique_ptr<platform::CredentialStore> make() { return GetParam().make(scratch.path() / "items"); }
    TempDir scratch;
};

std::string found(platform::CredentialStore& store, const CredentialKey& key) {
    auto lookup = store.get(key);
    if (lookup.status == LookupStatus::Failure) return "<failure: " + lookup.error + ">";
    if (lookup.status == LookupStatus::NoItem) return "<none>";
    return std::string(lookup.secret.view());
}

}  // namespace

TEST_P(PersistentStore, PutGetReplaceAndRemove) {
    TempDir home;
    // Items are bound to the home, so a fresh one hides what other tests may have left under the
    // same key in a shared keyring.
    HomeScope scope(home.path());
    auto store = make();
    EXPECT_EQ(found(*store, k_item), "<none>");
    ASSERT_TRUE(store->put(k_item, SecretBytes("sk-1"), {{"kind", "openai"}, {"baseUrl", "https://a.test/v1"}}).ok());
    auto lookup = store->get(k_item);
    ASSERT_EQ(lookup.status, LookupStatus::Found);
    EXPECT_EQ(lookup.secret.view(), "sk-1");
    // Compares the whole map: a store that keeps attributes of its own with the item must not hand
    // them back here.
    EXPECT_EQ(lookup.attributes, (std::map<std::string, std::string>{{"kind", "openai"}, {"baseUrl", "https://a.test/v1"}}));

    // Another provider for the same name replaces the item instead of adding a second one.
    ASSERT_TRUE(store->put(k_item, SecretBytes("sk-2"), {{"kind", "groq"}, {"baseUrl", "https://b.test/v1"}}).ok());
    lookup = store->get(k_item);
    EXPECT_EQ(lookup.secret.view(), "sk-2");
    EXPECT_EQ(lookup.attributes.at("kind"), "groq");

    // A fresh store object (another process in real use) sees the same item.
    auto again = make();
    EXPECT_EQ(found(*again, k_item), "sk-2");

    ASSERT_TRUE(store->remove(k_item).ok());
    EXPECT_EQ(found(*again, k_item), "<none>");  // no older item was left behind
    // Removing an item that is already gone counts as success, so callers need no lookup first.
    EXPECT_TRUE(store->remove(k_item).ok());
}

TEST_P(PersistentStore, BinarySecretsRoundTrip) {
    TempDir home;
    HomeScope scope(home.path());
    auto store = make();
    // The zero bytes at the front and in the middle catch a store that treats secrets as C
    // strings. 0xFF and the pair 0xC3 0x28 are not valid UTF-8 and catch one that treats them as
    // text.
    const uint8_t raw[] = {0x00, 0xFF, 0x10, 0x00, 0x80, 0x7F, 0xC3, 0x28};
    const CredentialKey undo{"corvane-undo-key", "undo"};
    ASSERT_TRUE(store->put(undo, SecretBytes(raw, sizeof raw)).ok());
    auto lookup = store->get(undo);
    ASSERT_EQ(lookup.status, LookupStatus::Found);
    EXPECT_TRUE(lookup.secret == SecretBytes(raw, sizeof raw));
    // The put gave no attributes, so none may come back.
    EXPECT_TRUE(lookup.attributes.empty());
}

TEST_P(PersistentStore, TwoHomesNeverSeeEachOthersItems) {
    TempDir first, second;
    // Made before either scope exists and used under both, so the store has to look up the home on
    // each call and not once at construction.
    auto store = make();
    {
        HomeScope scope(first.path());
        ASSERT_TRUE(store->put(k_item, SecretBytes("first-key")).ok());
    }
    {
        HomeScope scope(second.path());
        EXPECT_EQ(found(*store, k_item), "<none>");
        ASSERT_TRUE(store->put(k_item, SecretBytes("second-key")).ok());
        EXPECT_EQ(found(*store, k_item), "second-key");
        // Removes only the second home's item; the next block proves that the first one is still
        // there under the same key.
        ASSERT_TRUE(store->remove(k_item).ok());
    }
    {
        HomeScope scope(first.path());
        EXPECT_EQ(found(*store, k_item), "first-key");
    }
    // The same home reached through a symbolic link is the same home.
    std::filesystem::create_directory_symlink(first.path(), second.path() / "link");
    // The path differs as text from the one used for the put, so the binding has to rest on the
    // resolved directory.
    HomeScope scope(second.path() / "link");
    EXPECT_EQ(found(*store, k_item), "first-key");
}

TEST_P(PersistentStore, ModelKeysSurviveThroughTheStore) {
    TempDir home;
    HomeScope scope(home.path());
    auto store = make();
    auto settings = settings::SettingsStore::open(home.path()).value();
    Json input = Json::parse(R"({"models":[{"id":"main","name":"Main","capability":"agent","kind":"openai",
        "baseUrl":"","model":"gpt-4o","apiKey":"sk-through-the-store"}]})");
    auto read = ai::read_save_model_settings_input(input);
    ASSERT_TRUE(read.ok());
    auto saved = ai::save_model_settings(settings, *store, read.release_value());
    ASSERT_TRUE(saved.ok()) << saved.error_text();
    // Both the store and the settings are opened anew, so the key below can come only from what
    // was persisted.
    auto fresh = make();
    auto reopened = settings::SettingsStore::open(home.path()).value();
    auto list = ai::load_model_configs(reopened, *fresh);
    EXPECT_EQ(list.at(0).provider.api_key.view(), "sk-through-the-store");
    // Searches for the beginning of the key, which would also reveal a shortened copy in the
    // document.
    EXPECT_EQ(test::read_file(home / "settings.json").find("sk-through"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, PersistentStore,
    ::testing::Values(StoreFactory{"secret", [](const std::filesystem::path&) { return native::make_secret_credential_store(); }},
                      StoreFactory{"directory",
                                   [](const std::filesystem::path& dir) -> std::unique_ptr<platform::CredentialStore> {
                                       return std::make_unique<platform::DirectoryCredentialStore>(dir);
                                   }}),
    [](const ::testing::TestParamInfo<StoreFactory>& info) { return std::string(info.param.name); });

TEST(DirectoryStore, ItemFilesArePrivateAndDamageIsAFailure) {
    TempDir home, items;
    HomeScope scope(home.path());
    platform::DirectoryCredentialStore store(items.path() / "items");
    ASSERT_TRUE(store.put(k_item, SecretBytes("sk-file")).ok());
    struct stat st;
    ASSERT_EQ(::stat((items.path() / "items").c_str(), &st), 0);
    // The mask drops the file type bits that stat returns along with the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(items.path() / "items")) {
        ++files;
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(test::read_file(entry.path()).find("sk-file"), std::string::npos);  // never in clear
        // Overwrites the entry under its own name, so the directory being walked gains and loses
        // no entries.
        test::write_file(entry.path(), "{broken");
    }
    // One put makes one file. The count also proves that the loop ran, without which the
    // permission checks would pass on an empty directory.
    EXPECT_EQ(files, 1u);
    auto lookup = store.get(k_item);
    // A damaged item must not look like NoItem, or a caller would take a lost key for one that was
    // never saved.
    EXPECT_EQ(lookup.status, LookupStatus::Failure);
    EXPECT_EQ(lookup.error, "The credential item is unreadable");
}

// Through the driver inside the keyring: the key is stored outside the home and survives a
// restart, with the Secret Service and with a directory store.
TEST(HeadlessCredentials, SavedKeyLivesOutsideTheHomeAndSurvivesRestarts) {
    for (std::string mode : {"secret", "dir"}) {
        SCOPED_TRACE(mode);
        TempDir home, items;
        std::string option = mode == "secret" ? "--credentials=secret" : "--credentials=dir:" + (items / "items").string();
        const std::string key = "sk-headless-" + mode + "-0123456789";
        {
            Headless app({"--home", home.path().string(), option});
            Json input = Json::parse(R"({"input":{"models":[{"id":"main","name":"Main","capability":"agent",
                "kind":"openai","baseUrl":"","model":"gpt-4o"}]}})");
            input["input"]["models"][0]["apiKey"] = key;
            Json saved = app.call("save_ai_models", input);
            ASSERT_TRUE(saved["ok"].get<bool>()) << dump(saved);
            // The answer to a save must not echo the key back.
            EXPECT_EQ(dump(saved).find(key), std::string::npos);
            Json state = app.call("get_ai_models")["value"];
            EXPECT_TRUE(state["models"][0]["hasApiKey"].get<bool>());
            EXPECT_TRUE(state["ready"].get<bool>());
            EXPECT_EQ(app.finish(), 0);
        }
        // The first child has exited by now, so the scan sees the files as it left them.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(test::read_file(entry.path()).find(key), std::string::npos) << entry.path();
            }
        }
        {
            // A second process with the same home and option: the key it reports must have come
            // from the store.
            Headless app({"--home", home.path().string(), option});
            Json state = app.call("get_ai_models")["value"];
            EXPECT_TRUE(state["models"][0]["hasApiKey"].get<bool>());
            EXPECT_TRUE(state["ready"].get<bool>());
            EXPECT_EQ(app.finish(), 0);
        }
        // The memory store of a fresh driver has no key: the document alone holds none.
        {
            Headless app({"--home", home.path().string()});
            EXPECT_FALSE(app.call("get_ai_models")["value"]["models"][0]["hasApiKey"].get<bool>());
            EXPECT_EQ(app.finish(), 0);
        }
    }
}

TEST(HeadlessCredentials, RefusesAnUnknownStore) {
    TempDir home;
    Headless app({"--home", home.path().string(), "--credentials=keychain"});
    // The child refuses the option at startup and ends with status 2, before a command is sent.
    EXPECT_EQ(app.finish(), 2);
    EXPECT_NE(app.stderr_text().find("--credentials must be memory, secret or dir:PATH"), std::string::npos);
}

// Run with no session bus: putting and deleting fail with a clear text, lookups fail, and
// loading the models still works from the document.
TEST(UnreachableSecretService, PutAndDeleteFailLoadingStillWorks) {
    TempDir home;
    HomeScope scope(home.path());
    auto store = native::make_secret_credential_store();
    auto put = store->put(k_item, SecretBytes("sk"));
    ASSERT_FALSE(put.ok());
    // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
    // message is left open and printed on a mismatch.
    EXPECT_EQ(put.error_text().rfind("The Secret Service of the desktop is unavailable: ", 0), 0u) << put.error_text();
    auto removed = store->remove(k_item);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error_text().rfind("The Secret Service of the desktop is unavailable: ", 0), 0u);
    auto lookup = store->get(k_item);
    EXPECT_EQ(lookup.status, LookupStatus::Failure);

    // A document that still carries its key in plain text, which gives loading something to fall
    // back on when the store's lookup fails.
    test::write_file(home / "settings.json", R"({"version":1,"aiModels":[{"id":"main","name":"M","capability":"agent",
        "kind":"openai","baseUrl":"https://api.openai.com/v1","model":"m","apiKey":"sk-legacy"}]})");
    auto settings = settings::SettingsStore::open(home.path()).value();
    auto list = ai::load_model_configs(settings, *store);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].provider.api_key.view(), "sk-legacy");
    auto state = ai::model_settings_state(settings, *store);
    EXPECT_TRUE(state.ready);

    // Saving cannot move the key, so it stores nothing and says why.
    const std::string before = test::read_file(home / "settings.json");
    // The input names no apiKey, so the key at stake is the one already in the document.
    Json input = Json::parse(R"({"models":[{"id":"main","name":"M","capability":"agent","kind":"openai","baseUrl":"","model":"m"}]})");
    auto saved = ai::save_model_settings(settings, *store, ai::read_save_model_settings_input(input).release_value());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error_text().rfind("The Secret Service of the desktop is unavailable: ", 0), 0u);
    // The failed save must leave the file byte for byte as it was, or the only copy of the key
    // could be lost.
    EXPECT_EQ(test::read_file(home / "settings.json"), before);
}
