// Model resolution with a scriptable stand-in for the cloud account services.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <openssl/sha.h>

#include "ai/resolve.h"

using namespace corvane;
using namespace corvane::ai;

namespace {

// Each request answers what the test scripted, or blocks until the test releases it.
class FakeCloud : public cloud::AgentCloud {
public:
    // When set, the matching request fails with this text; when unset, it succeeds. Set these
    // before the call under test, because requests can run on other threads and the fields are
    // read without a lock.
    std::optional<std::string> credentials_error;
    std::optional<std::string> catalog_error;
    // A held request blocks until release is called. A test that sets this has to call release
    // itself, or the thread stays inside the fake.
    bool hold_credentials = false;
    bool hold_catalog = false;
    std::string token = "session-token-1";
    cloud::CloudModelCatalog catalog;

    // Starts out signed in with a usable catalog, so a test scripts only what differs. chat-1 lets
    // a preference name a model of the wrong type, and img-2 gives a second valid image choice.
    FakeCloud() {
        catalog.models = {{"chat-1", "Chat One", "Vendor", "chat", true},
                          {"img-1", "Image One", "Vendor", "image", false},
                          {"img-2", "Image Two", "Vendor", "image", false}};
        catalog.preferences = {"chat-1", "img-1"};
    }

    // The call is counted before it can block, so a held request shows in the counter. The
    // scripted error is looked at only after the wait.
    Result<cloud::CloudAgentCredentials> create_agent_credentials() override {
        ++credential_calls;
        wait_if(hold_credentials);
        if (credentials_error) return Error(*credentials_error);
        return cloud::CloudAgentCredentials{"https://cloud.test/api/desktop/agent/v1", "corvane-cloud", SecretBytes(token)};
    }
    Result<cloud::CloudModelCatalog> get_agent_model_catalog() override {
        ++catalog_calls;
        wait_if(hold_catalog);
        if (catalog_error) return Error(*catalog_error);
        return catalog;
    }
    Result<void> cancel_active_agent_call() override { return {}; }

    void release() {
        // The flag changes under the mutex so that a request cannot test it, miss the notification
        // and then sleep for good. It is not reset, so a request held later passes straight
        // through.
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }
    // Waits until a held request has returned, so the test ends with no thread inside the fake.
    void wait_done() {
        // Call release first: with a request still held this would wait forever. Only held
        // requests are counted in m_inside, so it returns at once when there are none.
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_inside == 0; });
    }

    // Atomic because requests may raise the counters on other threads while the test reads them.
    std::atomic<int> credential_calls{0};
    std::atomic<int> catalog_calls{0};

private:
    // Waiting gives up the mutex, so release can take it and the other request can enter
    // meanwhile.
    void wait_if(bool hold) {
        if (!hold) return;
        std::unique_lock lock(m_mutex);
        ++m_inside;
        m_cv.wait(lock, [&] { return m_released; });
        --m_inside;
        // Wakes wait_done, which sleeps on the same condition variable as the held requests. With
        // two kinds of waiters on one variable, notify_one could wake the wrong one.
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_released = false;
    int m_inside = 0;
};

// Builds a configuration directly, without the checks of save, so tests can pass lists without an
// agent or a key. A cloud entry keeps an empty address and model, because resolving fills them in
// from the session. An empty key stands for none.
ModelConfig config(std::string id, std::string capability, std::string kind, std::string key = "",
                   std::string name = "") {
    ModelConfig c;
    c.id = id;
    c.name = name.empty() ? "Model " + id : name;
    c.capability = capability;
    c.provider.kind = kind;
    if (kind != "corvane-cloud") {
        c.provider.base_url = "https://api.test/v1";
        c.provider.model = "model-" + id;
    }
    c.provider.api_key = SecretBytes(key);
    return c;
}

ModelConfig cloud_agent() { return config("agent", "agent", "corvane-cloud"); }

// Keeps the order of the list, so one comparison checks both which models are present and where
// they stand.
std::vector<std::string> ids(const ResolvedModelSettings& r) {
    std::vector<std::string> out;
    for (const auto& m : r.models) out.push_back(m.config.id);
    return out;
}

}  // namespace

// A specialist without a key, here i, is left out without an error, and the rest keep their order.
// The agent is second in the input, which shows that it is found by its capability and not by its
// place.
TEST(Resolve, DirectModelsCarryTheirKeysAndDropKeylessSpecialists) {
    auto fake = std::make_shared<FakeCloud>();
    auto r = resolve_model_settings({config("t", "text", "openai", "sk-t"), config("a", "agent", "openai", "sk-a"),
                                     config("i", "image", "openrouter", ""), config("u", "text", "groq", "sk-u")},
                                    fake);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(ids(r.value()), (std::vector<std::string>{"t", "a", "u"}));
    EXPECT_EQ(r->agent_model_id, "a");
    EXPECT_EQ(r->models[1].api_key.view(), "sk-a");
    EXPECT_EQ(r->models[1].config.provider.api_key.view(), "sk-a");  // the configuration keeps its own field
    // A SHA-256 digest of 32 bytes written as hex digits, two for each byte.
    EXPECT_EQ(r->identity.size(), 64u);
    EXPECT_EQ(fake->credential_calls + fake->catalog_calls, 0);  // no cloud model: no request
}

// A missing key is fatal for the agent, though it only drops a specialist. The reserved image id
// is refused beside a cloud agent, before the image model is even asked for.
TEST(Resolve, RefusalsBeforeAnyRequest) {
    auto fake = std::make_shared<FakeCloud>();
    EXPECT_EQ(resolve_model_settings({config("t", "text", "openai", "sk")}, fake).error_text(),
              "Configure one Agent model before editing");
    EXPECT_EQ(resolve_model_settings({config("a", "agent", "openai", "")}, fake).error_text(),
              "The API key is missing from settings.json");
    EXPECT_EQ(resolve_model_settings({cloud_agent(), config("corvane_cloud_image", "text", "openai", "sk")}, fake)
                  .error_text(),
              "Each configured model must have a unique identifier");
    // The three calls share one fake, so a sum of 0 covers them together, including the one with a
    // cloud agent that would otherwise have made requests.
    EXPECT_EQ(fake->credential_calls + fake->catalog_calls, 0);
}

TEST(Resolve, CloudAgentAddsTheImageSpecialistAfterIt) {
    auto fake = std::make_shared<FakeCloud>();
    auto r = resolve_model_settings({cloud_agent(), config("s1", "text", "openai", "k1"),
                                     config("s2", "image", "openrouter", "k2"), config("s3", "text", "groq", "k3")},
                                    fake);
    ASSERT_TRUE(r.ok()) << r.error_text();
    // The added image model goes directly behind the agent, ahead of the user's specialists. The
    // user's own image model s2 is kept as well.
    EXPECT_EQ(ids(r.value()), (std::vector<std::string>{"agent", "corvane_cloud_image", "s1", "s2", "s3"}));
    EXPECT_EQ(r->agent_model_id, "agent");
    const auto& own = r->models[0];
    // Past this point the cloud is an ordinary compatible endpoint: the kind is replaced, and
    // address and model come from the answer to the session request.
    EXPECT_EQ(own.config.provider.kind, "custom-openai");
    EXPECT_EQ(own.config.provider.base_url, "https://cloud.test/api/desktop/agent/v1");
    EXPECT_EQ(own.config.provider.model, "corvane-cloud");
    // The token goes into the resolved entry and not into its configuration. The identity is
    // worked out from configurations, so a token placed here would change it with each session.
    EXPECT_TRUE(own.config.provider.api_key.empty());
    EXPECT_EQ(own.api_key.view(), "session-token-1");
    // Name and model id come from the catalog entry that the preference points to, img-1, while
    // the token is the one the agent uses.
    const auto& image = r->models[1];
    EXPECT_EQ(image.config.name, "Image One");
    EXPECT_EQ(image.config.description, "Corvane Cloud image generation and editing model selected by the user.");
    EXPECT_EQ(image.config.capability, "image");
    EXPECT_EQ(image.config.provider.kind, "custom-openai");
    EXPECT_EQ(image.config.provider.model, "img-1");
    EXPECT_EQ(image.api_key.view(), "session-token-1");
}

// Resolving with a cloud agent needs both answers, the session and the catalog, and a preference
// that names an image model in that catalog. If one of these is missing the whole call fails; it
// does not go on without the image model.
TEST(Resolve, CloudFailuresAndTheImagePreference) {
    struct Case {
        const char* label;
        std::function<void(FakeCloud&)> script;
        // nullptr marks the row where both requests fail and either text is accepted, since their
        // order is not fixed.
        const char* message;
    };
    const std::vector<Case> cases = {
        {"signed out", [](FakeCloud& f) { f.credentials_error = cloud::k_connect_for_agent; f.catalog_error = cloud::k_connect_for_models; }, nullptr},
        {"session expired", [](FakeCloud& f) { f.credentials_error = "AUTH_REQUIRED: The Corvane Cloud session expired. Reconnect your account in Settings."; },
         "AUTH_REQUIRED: The Corvane Cloud session expired. Reconnect your account in Settings."},
        {"catalog failed", [](FakeCloud& f) { f.catalog_error = "Corvane returned no data"; }, "Corvane returned no data"},
        {"preference names a chat model", [](FakeCloud& f) { f.catalog.preferences.image_model_id = "chat-1"; },
         "The selected Corvane Cloud image model is unavailable"},
        {"preference names a missing model", [](FakeCloud& f) { f.catalog.preferences.image_model_id = "img-9"; },
         "The selected Corvane Cloud image model is unavailable"},
        {"empty catalog", [](FakeCloud& f) { f.catalog.models.clear(); }, "The selected Corvane Cloud image model is unavailable"},
        {"id compared byte-wise", [](FakeCloud& f) { f.catalog.preferences.image_model_id = "IMG-1"; },
         "The selected Corvane Cloud image model is unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto fake = std::make_shared<FakeCloud>();
        c.script(*fake);
        // A user's own image specialist does not stand in for the cloud's.
        auto r = resolve_model_settings({cloud_agent(), config("mine", "image", "openrouter", "k")}, fake);
        ASSERT_FALSE(r.ok());
        if (c.message) {
            EXPECT_EQ(r.error_text(), c.message);
        } else {
            // Both requests fail; whichever answered first is the text.
            EXPECT_TRUE(r.error_text() == cloud::k_connect_for_agent || r.error_text() == cloud::k_connect_for_models)
                << r.error_text();
        }
    }
}

// The two requests run side by side and the first failure decides the result. Were they awaited in
// turn, session first, this test would hang instead of failing.
TEST(Resolve, AFastCatalogFailureEndsTheWaitWhileTheSessionHangs) {
    auto fake = std::make_shared<FakeCloud>();
    fake->hold_credentials = true;
    fake->catalog_error = "Connect your Corvane account before loading Cloud models";
    // Returns although the session request cannot answer until released below: waiting for it
    // would never end.
    auto r = resolve_model_settings({cloud_agent()}, fake);
    EXPECT_EQ(r.error_text(), "Connect your Corvane account before loading Cloud models");
    // The session request is still blocked in the fake at this point. It has to be let go and
    // waited for before the test ends, or its thread would go on using the fake during later
    // tests.
    fake->release();
    fake->wait_done();
}

// The added image model counts towards the limit of 16. The agent and s1 to s14 make 15, and the
// image model brings them to exactly 16. With s15 there would be 17, so the call is refused.
TEST(Resolve, SpecialistLimitWithTheCloudAgent) {
    auto fake = std::make_shared<FakeCloud>();
    std::vector<ModelConfig> fifteen = {cloud_agent()};
    for (int i = 1; i < 15; ++i) fifteen.push_back(config("s" + std::to_string(i), "text", "openai", "k"));
    auto ok = resolve_model_settings(fifteen, fake);
    ASSERT_TRUE(ok.ok()) << ok.error_text();
    EXPECT_EQ(ok->models.size(), 16u);
    auto sixteen = fifteen;
    sixteen.push_back(config("s15", "text", "openai", "k"));
    EXPECT_EQ(resolve_model_settings(sixteen, fake).error_text(),
              "Remove one configured specialist to use the Corvane Cloud image model");
}

// The identity tells whether the configuration is still the same. Two sessions with different
// tokens must agree, while a change to a key, name, address or image choice must show.
TEST(Resolve, IdentityCoversConfigurationsButNotTheSessionToken) {
    auto first = std::make_shared<FakeCloud>();
    auto second = std::make_shared<FakeCloud>();
    second->token = "session-token-2";
    const std::vector<ModelConfig> list = {cloud_agent(), config("s", "text", "openai", "k1")};
    auto a = resolve_model_settings(list, first);
    auto b = resolve_model_settings(list, second);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->identity, b->identity);

    // Applies one change to a fresh copy of the list and a fresh fake, so changes do not add up. A
    // failed resolve returns an empty string, which would pass the EXPECT_NE checks below; the
    // EXPECT_TRUE inside is what reports it.
    auto changed = [&](std::function<void(std::vector<ModelConfig>&, FakeCloud&)> change) {
        auto list2 = list;
        auto fake = std::make_shared<FakeCloud>();
        change(list2, *fake);
        auto r = resolve_model_settings(list2, fake);
        EXPECT_TRUE(r.ok()) << r.error_text();
        return r.ok() ? r->identity : std::string();
    };
    // A user's own key is part of the configuration and does count, unlike the session token.
    EXPECT_NE(changed([](auto& l, auto&) { l[1].provider.api_key = SecretBytes("k2"); }), a->identity);
    EXPECT_NE(changed([](auto& l, auto&) { l[1].name = "Other"; }), a->identity);
    EXPECT_NE(changed([](auto& l, auto&) { l[1].provider.base_url = "https://other.test/v1"; }), a->identity);
    // The list is unchanged here. The difference comes from the added image entry, which now
    // carries the name and model id of img-2.
    EXPECT_NE(changed([](auto&, auto& f) { f.catalog.preferences.image_model_id = "img-2"; }), a->identity);
}

// Works out the expected digest with OpenSSL from text written by hand, so a change in field
// order, spacing or escaping fails here even if it is harmless as JSON.
TEST(Identity, CompactJsonDigest) {
    auto empty = model_settings_identity({});
    ASSERT_TRUE(empty.ok());
    uint8_t digest[SHA256_DIGEST_LENGTH];
    // An empty list still has a digest, that of the two bytes "[]".
    SHA256(reinterpret_cast<const uint8_t*>("[]"), 2, digest);
    char hex[65];
    // Each call writes two digits and a terminating zero, which the next call overwrites. The last
    // one, i = 31, starts at 62 and puts its zero at index 64, the final place in hex.
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(empty.value(), std::string(hex));

    // The digest is of exactly this text: every escape form and a multi-byte character.
    ModelConfig c = config("a", "agent", "openai", "k\x01");
    // Mixes characters that have a short escape with one that has none. The \\n is a backslash and
    // the letter n, and a real newline follows it, so the two must come out differently, as \\n
    // and \n.
    c.name = "q\"b\\n\nr\rt\tb\bf\f\x1f é";
    const std::string text =
        R"([{"id":"a","name":"q\"b\\n\nr\rt\tb\bf\f\u001f é","description":"","capability":"agent","kind":"openai",)"
        R"("baseUrl":"https://api.test/v1","model":"model-a","apiKey":"k\u0001"}])";
    SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(model_settings_identity({c}).value(), std::string(hex));

    ModelConfig broken = config("a", "agent", "openai", "k");
    // 0xC3 opens a two-byte UTF-8 character, but "(" cannot continue it. Such text gives an error;
    // it is not digested with a replacement character.
    broken.name = "\xC3(";
    EXPECT_EQ(model_settings_identity({broken}).error_text(), "The AI model settings are invalid");
}

#include "agent/model_commands.h"

// Checks the last step, where resolved models turn into the entries handed to the agent runtime at
// the start and again for a follow-up.
TEST(RuntimeHandOver, StartAndFollowUpEntriesCarryTheResolvedKeys) {
    auto fake = std::make_shared<FakeCloud>();
    auto r = resolve_model_settings({cloud_agent(), config("s", "text", "openai", "sk-s")}, fake);
    ASSERT_TRUE(r.ok());
    // Taken before the move below, which empties r; the follow-up call needs a full set of its
    // own.
    auto copy = r.value();
    auto start = agent::model_commands(std::move(r.value()));
    ASSERT_EQ(start.size(), 3u);
    EXPECT_EQ(start[0].kind, "custom-openai");
    EXPECT_EQ(start[0].api_key.view(), "session-token-1");
    EXPECT_EQ(start[1].id, "corvane_cloud_image");
    EXPECT_EQ(start[2].base_url, "https://api.test/v1");
    EXPECT_EQ(start[2].api_key.view(), "sk-s");
    // The models were moved out and not copied, so r is left without a second set of keys.
    EXPECT_TRUE(r->models.empty());

    auto follow = agent::credential_commands(std::move(copy));
    // Same three entries in the same order as at the start, so s is again at index 2.
    ASSERT_EQ(follow.size(), 3u);
    EXPECT_EQ(follow[2].id, "s");
    EXPECT_EQ(follow[2].api_key.view(), "sk-s");
}
