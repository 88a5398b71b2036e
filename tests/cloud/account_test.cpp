/*
 * Checks how the account session is kept: a JSON document holds the device id and the expiry
 * times, while the secrets lie in a credential store and are joined to it again on loading. Each
 * store test builds its own CloudHome, prepares the document through sign_in or by writing the
 * file, and then compares what the cloud functions answer with the file and the store. The runtime
 * cache of credentials and model catalog is shared by the whole process, so tests that use it set
 * or clear it first. The remaining tests cover the cache key and the strict reading of the
 * catalog.
 */
#include <gtest/gtest.h>

#include "cloud_fixture.h"

using namespace corvane;
using namespace corvane::test;

namespace {

// The store key under which one secret lies: a common service name plus the name of the secret.
platform::CredentialKey item(const char* account) { return {"corvane-cloud-account", account}; }

TEST(AccountStore, MissingDocumentIsTheDefaultAndNothingIsCreated) {
    CloudHome home;
    auto doc = cloud::load_auth();
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->device_id, "");
    EXPECT_FALSE(doc->tokens || doc->pending);
    EXPECT_FALSE(cloud::is_authenticated());
    // Forgetting a session that does not exist succeeds, and like the reads above it must not
    // create the document.
    EXPECT_TRUE(cloud::clear_tokens_if_current(SecretBytes("r")).ok());
    EXPECT_FALSE(std::filesystem::exists(home.auth_file()));
}

TEST(AccountStore, DeviceIdBecomesTheInstallationId) {
    CloudHome home;
    auto id = cloud::load_or_create_device_id();
    ASSERT_TRUE(id.ok()) << id.error_text();
    // The same new id has to appear in both documents. The account document is compared in full:
    // two-space indent, explicit nulls and a final newline.
    std::string installation = read_file(home.dir / "installation.json");
    EXPECT_NE(installation.find(*id), std::string::npos);
    EXPECT_EQ(read_file(home.auth_file()), "{\n  \"deviceId\": \"" + *id + "\",\n  \"tokens\": null,\n  \"pending\": null\n}\n");
}

TEST(AccountStore, DirectoryInPlaceOfTheDocumentsAnswersTheReadError) {
    CloudHome home;
    // A directory exists but cannot be read as a file, so it must not be mistaken for a missing
    // document, which would load as the default.
    std::filesystem::create_directory(home.auth_file());
    EXPECT_EQ(cloud::load_auth().error_text(), "Is a directory (os error 21)");
    // The account document has to be readable again, or the next call would stop at it before
    // reaching installation.json.
    std::filesystem::remove(home.auth_file());
    std::filesystem::create_directory(home.dir / "installation.json");
    EXPECT_EQ(cloud::load_or_create_device_id().error_text(), "Is a directory (os error 21)");
    // When the installation id cannot be read, no account document is written.
    EXPECT_FALSE(std::filesystem::exists(home.auth_file()));
}

TEST(AccountStore, ReadingRules) {
    // An empty file is an error while an empty object loads as the default. Unknown members are
    // ignored at both levels, but a known member given twice is refused.
    struct Case {
        const char* name;
        const char* text;
        const char* error;  // prefix; nullptr: loads
        bool session;
    } cases[] = {
        {"empty file", "", "Invalid auth.json: EOF while parsing a value at line 1 column 0", false},
        {"empty object", "{}", nullptr, false},
        {"null tokens", R"({"tokens": null})", nullptr, false},
        {"root array", "[]", "Invalid auth.json: invalid type: sequence, expected struct AuthDocument", false},
        {"missing refresh expiry",
         R"({"tokens": {"deviceId": "d", "accessTokenExpiresAt": "x", "accessToken": "a", "refreshToken": "r"}})",
         "Invalid auth.json: missing field `refreshTokenExpiresAt`", false},
        {"duplicate key", R"({"deviceId": "a", "deviceId": "b"})", "Invalid auth.json: duplicate field `deviceId`", false},
        {"wrong type", R"({"deviceId": 5})", "Invalid auth.json: invalid type: integer `5`, expected a string", false},
        {"trailing text", "{} {}", "Invalid auth.json: trailing characters", false},
        {"unknown keys load",
         R"({"extra": 1, "tokens": {"deviceId": "d", "accessToken": "a", "accessTokenExpiresAt": "x", "refreshToken": "r",)"
         R"( "refreshTokenExpiresAt": "2999-01-01T00:00:00Z", "more": true}})",
         nullptr, true},
    };
    for (const auto& c : cases) {
        CloudHome home;
        write_file(home.auth_file(), c.text);
        auto doc = cloud::load_auth();
        if (c.error) {
            ASSERT_FALSE(doc.ok()) << c.name;
            // rfind from position 0 tests for a prefix, so the position the parser adds after some
            // messages need not be spelled out.
            EXPECT_EQ(doc.error_text().rfind(c.error, 0), 0u) << c.name << ": " << doc.error_text();
            // A document that cannot be read is left as it is, not replaced by a default.
            EXPECT_EQ(read_file(home.auth_file()), c.text) << c.name;
        } else {
            ASSERT_TRUE(doc.ok()) << c.name << ": " << doc.error_text();
            EXPECT_EQ(doc->tokens.has_value(), c.session) << c.name;
        }
    }
}

TEST(AccountStore, SignedInFollowsTheRefreshExpiryOnly) {
    CloudHome home;
    const auto now = std::chrono::system_clock::now();
    // The clock stands still, so the one-second margins below do not depend on how long the test
    // runs.
    cloud::set_clock_for_test([now] { return now; });
    // Writes whole seconds in UTC; the fraction is lost.
    auto stamp = [](std::chrono::system_clock::time_point t) {
        time_t s = std::chrono::system_clock::to_time_t(t);
        char buf[64];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&s));
        return std::string(buf);
    };
    // The extra 999 ms make up for the lost fraction. With now at 10.0 s, 11.999 is stamped as 11;
    // with now at 10.5 s, 12.499 is stamped as 12. Either way the expiry is still ahead.
    home.sign_in("a", "r", stamp(now + std::chrono::seconds(1) + std::chrono::milliseconds(999)));
    EXPECT_TRUE(cloud::is_authenticated());
    home.sign_in("a", "r", stamp(now - std::chrono::seconds(1)));
    EXPECT_FALSE(cloud::is_authenticated());
    // An expiry that cannot be read counts as signed out.
    home.sign_in("a", "r", "tomorrow");
    EXPECT_FALSE(cloud::is_authenticated());
    // An offset other than Z is understood too.
    home.sign_in("a", "r", "2999-01-01T00:00:00+05:00");
    EXPECT_TRUE(cloud::is_authenticated());
}

TEST(AccountStore, SecretsLiveInTheCredentialStoreNotTheDocument) {
    CloudHome home;
    // Both values contain the word "secret", so one search of the document covers them both.
    home.sign_in("access-secret", "refresh-secret");
    std::string text = read_file(home.auth_file());
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text,
              "{\n  \"deviceId\": \"device\",\n  \"tokens\": {\n    \"deviceId\": \"token-device\",\n"
              "    \"accessTokenExpiresAt\": \"2999-01-01T00:00:00Z\",\n"
              "    \"refreshTokenExpiresAt\": \"2999-01-01T00:00:00Z\"\n  },\n  \"pending\": null\n}\n");
    EXPECT_EQ(home.store.get(item("accessToken")).secret.view(), "access-secret");
    auto doc = cloud::load_auth();
    ASSERT_TRUE(doc->tokens);
    EXPECT_EQ(doc->tokens->refresh_token.view(), "refresh-secret");
    // Items deleted by the user: no session.
    ASSERT_TRUE(home.store.remove(item("refreshToken")).ok());
    // The document still lists the tokens with their expiry times, but without the refresh token
    // they do not make a session.
    EXPECT_FALSE(cloud::load_auth()->tokens.has_value());
}

TEST(AccountStore, ClearSecretsOfAnEarlierVersionMoveToTheStore) {
    // All three secrets, the two tokens and the verifier, stand in the document itself.
    const std::string legacy =
        R"({"deviceId": "d", "tokens": {"deviceId": "d", "accessToken": "acc", "accessTokenExpiresAt": "x",)"
        R"( "refreshToken": "ref", "refreshTokenExpiresAt": "2999-01-01T00:00:00Z"},)"
        R"( "pending": {"requestId": "q", "state": "s", "verifier": "ver"}})";
    {
        CloudHome home;
        write_file(home.auth_file(), legacy);
        // Loading is what moves the secrets: the result holds them as before, while the file is
        // rewritten without them.
        auto doc = cloud::load_auth();
        ASSERT_TRUE(doc.ok()) << doc.error_text();
        EXPECT_EQ(doc->tokens->access_token.view(), "acc");
        EXPECT_EQ(doc->pending->verifier.view(), "ver");
        std::string text = read_file(home.auth_file());
        // The closing quote matters: the names accessTokenExpiresAt and verifier may stay in the
        // file, whereas the values acc and ver end right before a quote.
        EXPECT_EQ(text.find("acc\""), std::string::npos);
        EXPECT_EQ(text.find("ver\""), std::string::npos);
        EXPECT_EQ(home.store.get(item("verifier")).secret.view(), "ver");
    }
    {
        CloudHome home;
        // Set before loading, so the move fails. The session must still load from the document,
        // and the file must stay unchanged, since it holds the only copy of the secrets.
        home.store.fail_puts("The Secret Service is not available");
        write_file(home.auth_file(), legacy);
        auto doc = cloud::load_auth();
        ASSERT_TRUE(doc.ok());
        EXPECT_EQ(doc->tokens->refresh_token.view(), "ref");
        EXPECT_EQ(read_file(home.auth_file()), legacy);
        // A save that cannot store its secrets leaves the document as it was.
        auto saved = cloud::save_auth(*doc);
        EXPECT_EQ(saved.error_text(), "The Secret Service is not available");
        EXPECT_EQ(read_file(home.auth_file()), legacy);
    }
}

TEST(AccountStore, ForgettingOnlyTheRejectedSession) {
    CloudHome home;
    home.sign_in("a", "current");
    // Cached credentials belong to the session, so they must survive a refused clearing and go
    // with a successful one.
    cloud::CachedAgentCredentials cached{"k", SecretBytes("session"), std::chrono::system_clock::now()};
    cloud::agent_runtime_cache().store_credentials(cached);
    // The caller passes the refresh token that was rejected. If the stored one differs, as "older"
    // and "current" do here, a newer session is in place and is kept.
    ASSERT_TRUE(cloud::clear_tokens_if_current(SecretBytes("older")).ok());
    EXPECT_TRUE(cloud::load_auth()->tokens.has_value());
    EXPECT_TRUE(cloud::agent_runtime_cache().credentials().has_value());
    ASSERT_TRUE(cloud::clear_tokens_if_current(SecretBytes("current")).ok());
    auto doc = cloud::load_auth();
    EXPECT_FALSE(doc->tokens.has_value());
    // Signing out removes the tokens, their stored secrets and the cached credentials, but the
    // device keeps its id.
    EXPECT_EQ(doc->device_id, "device");
    EXPECT_FALSE(cloud::agent_runtime_cache().credentials().has_value());
    EXPECT_EQ(home.store.get(item("accessToken")).status, platform::LookupStatus::NoItem);
}

TEST(AccountStore, CacheKeyIsUnpaddedBase64UrlOfTheAccessTokenDigest) {
    cloud::Tokens t;
    t.access_token = SecretBytes("token");
    // The digest has 32 bytes, or 256 bits; at 6 bits a character that makes 43 characters without
    // padding. Its first three bytes, 3c 46 9e, become "PEae".
    std::string key = cloud::auth_cache_key(t);
    EXPECT_EQ(key.size(), 43u);
    EXPECT_EQ(key.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(key, cloud::auth_cache_key(t));
    // SHA-256("token") = 3c469e9d6c5875d37a43f353d4f88e61fcf812c66eee3457465a40b0da4153e0
    EXPECT_EQ(key, "PEaenWxYddN6Q_NT1PiOYfz4EsZu7jRXRlpAsNpBU-A");
}

TEST(CloudRecords, CatalogReadingIsStrict) {
    const char* good = R"({"models":[{"id":"m","name":"M","provider":"P","capability":"chat"}],)"
                       R"("preferences":{"chatModelId":"m","imageModelId":"i"},"credits":0,"updatedAt":"t"})";
    auto catalog = cloud::read_catalog(FreeJson::parse(good));
    ASSERT_TRUE(catalog.ok());
    // The model had no "recommended" member; it reads as false and is written out explicitly.
    EXPECT_EQ(dump(cloud::to_json(*catalog)),
              R"({"models":[{"id":"m","name":"M","provider":"P","capability":"chat","recommended":false}],)"
              R"("preferences":{"chatModelId":"m","imageModelId":"i"},"credits":0,"updatedAt":"t"})");
    // In order: credits with a fraction, credits as text, no updatedAt, no preferences, and
    // "recommended" set to null. The last differs from leaving the member out, which is allowed.
    for (const char* bad : {
             R"({"models":[],"preferences":{"chatModelId":"m","imageModelId":"i"},"credits":12.5,"updatedAt":"t"})",
             R"({"models":[],"preferences":{"chatModelId":"m","imageModelId":"i"},"credits":"1","updatedAt":"t"})",
             R"({"models":[],"preferences":{"chatModelId":"m","imageModelId":"i"},"credits":1})",
             R"({"models":[],"credits":1,"updatedAt":"t"})",
             R"({"models":[{"id":"m","name":"M","provider":"P","capability":"chat","recommended":null}],)"
             R"("preferences":{"chatModelId":"m","imageModelId":"i"},"credits":1,"updatedAt":"t"})",
         })
        EXPECT_FALSE(cloud::read_catalog(FreeJson::parse(bad)).ok()) << bad;
}

TEST(CloudRecords, CatalogInvalidationKeepsTheSession) {
    // Clears what an earlier test may have left in the shared cache.
    cloud::invalidate_agent_runtime_cache();
    auto& cache = cloud::agent_runtime_cache();
    cache.store_credentials({"k", SecretBytes("s"), std::chrono::system_clock::now()});
    cache.store_model_catalog({"k", {}, std::chrono::steady_clock::now()});
    // Drops the catalog alone; the full invalidation below also drops the credentials.
    cloud::invalidate_agent_model_catalog_cache();
    EXPECT_TRUE(cache.credentials().has_value());
    EXPECT_FALSE(cache.model_catalog().has_value());
    cloud::invalidate_agent_runtime_cache();
    EXPECT_FALSE(cache.credentials().has_value());
}

}  // namespace
