/*
 * Tests reading the Cloud model catalog and saving a model choice, both through a loopback server
 * that answers from one scripted list. The tests queue replies, make the call, then inspect the
 * recorded requests and the agent's runtime cache. That cache ties the two operations together:
 * reading the catalog leaves it alone, a saved choice drops its catalog entry and a failed choice
 * keeps it. Because replies are not sorted by path, they must be pushed in the exact order the
 * client will send its requests.
 */
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "cloud/catalog.h"
#include "cloud/transport.h"
#include "cloud_fixture.h"

using namespace corvane;
using namespace corvane::test;

namespace {

ScriptedReply reply(int status, std::string body) {
    return ScriptedReply::json(status, std::move(body), status == 200 ? "OK" : "Whatever");
}

// Kept apart from k_catalog so that the failure cases can include valid preferences and be wrong
// in one field only.
const std::string k_prefs = R"({"chatModelId":"c1","imageModelId":"i1"})";
const std::string k_catalog =
    R"({"models":[{"id":"c1","name":"Chat One","provider":"p","capability":"chat"}],"preferences":)" + k_prefs +
    R"(,"credits":12,"updatedAt":"2026-01-01T00:00:00Z"})";

// home comes first so that it saves the old base URL before the constructor changes it, and
// restores it after the server is destroyed.
struct Service {
    CloudHome home;
    LoopbackServer server;
    Service() { cloud::set_api_base_url_for_test(server.origin()); }
};

// Puts a recognisable entry in the cache: key "key" and no models. Tests then see whether a call
// kept, replaced or removed it.
void seed_cached_catalog() {
    cloud::CachedAgentModelCatalog entry;
    entry.cache_key = "key";
    cloud::agent_runtime_cache().store_model_catalog(entry);
}

TEST(CloudModels, CatalogAsksTheServiceWithTheBearerAndUnavailableModels) {
    Service s;
    s.home.sign_in("acc", "ref");
    s.server.push(reply(200, envelope(k_catalog)));
    auto r = cloud::get_model_catalog();
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->credits, 12);
    ASSERT_EQ(r->models.size(), 1u);
    EXPECT_EQ(r->preferences.chat_model_id, "c1");
    auto req = s.server.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path(), "/api/desktop/models");
    EXPECT_EQ(req.header("Authorization"), "Bearer acc");
    EXPECT_EQ(req.header("x-corvane-show-unavailable-models"), "1");
}

// Filling the cache would replace the seeded entry with one holding the single model of k_catalog,
// so the untouched key and the empty list show that nothing was stored.
TEST(CloudModels, CatalogNeitherReadsNorFillsTheAgentCache) {
    Service s;
    s.home.sign_in("acc", "ref");
    seed_cached_catalog();
    s.server.push(reply(200, envelope(k_catalog)));
    ASSERT_TRUE(cloud::get_model_catalog().ok());
    auto cached = cloud::agent_runtime_cache().model_catalog();
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->cache_key, "key");
    EXPECT_TRUE(cached->catalog.models.empty());
}

TEST(CloudModels, CatalogFailures) {
    struct Case {
        const char* name;
        bool signed_in;
        std::vector<ScriptedReply> replies;
        std::string text;
    } cases[] = {
        {"signed out", false, {}, "Connect your Corvane account before loading Cloud models"},
        {"no updatedAt", true,
         {reply(200, envelope(R"({"models":[],"preferences":)" + k_prefs + R"(,"credits":1})"))},
         "Corvane returned an invalid response (200 OK)"},
        {"fractional credits", true,
         {reply(200, envelope(R"({"models":[],"preferences":)" + k_prefs +
                              R"(,"credits":12.5,"updatedAt":"x"})"))},
         "Corvane returned an invalid response (200 OK)"},
        {"service message", true, {reply(400, envelope("null", 5, "No catalog today"))}, "No catalog today"},
        {"second 401", true,
         {reply(401, "no"), reply(200, envelope(tokens_json("a2", "r2"))), reply(401, "no")},
         cloud::k_auth_required},
    };
    for (auto& c : cases) {
        Service s;
        if (c.signed_in) s.home.sign_in("acc", "ref");
        for (auto& r : c.replies) s.server.push(r);
        auto r = cloud::get_model_catalog();
        // A success becomes "ok", which matches none of the expected texts, so a call that wrongly
        // succeeds fails here without its error text being read.
        EXPECT_EQ(r.ok() ? "ok" : r.error_text(), c.text) << c.name;
        // Every scripted reply must be used and no further request made. For "second 401" that
        // means exactly three: the first try, the refresh and one retry. Signed out it means none.
        EXPECT_EQ(s.server.request_count(), c.replies.size()) << c.name;
    }
}

TEST(CloudModels, CatalogAfterRefreshKeepsTheNewTokens) {
    Service s;
    s.home.sign_in("acc", "ref");
    s.server.push(reply(401, "no"));
    s.server.push(reply(200, envelope(tokens_json("a2", "r2"))));
    s.server.push(reply(200, envelope(k_catalog)));
    ASSERT_TRUE(cloud::get_model_catalog().ok());
    // Index 2 is the retry, after the 401 at 0 and the refresh at 1. The extra header has to be
    // sent again, not just the new bearer.
    EXPECT_EQ(s.server.requests().at(2).header("x-corvane-show-unavailable-models"), "1");
    EXPECT_EQ(cloud::load_auth()->tokens->access_token.view(), "a2");
}

// Capability names are matched exactly, so "Chat" is refused, and "agent" cannot be chosen here.
// An id made up of whitespace counts as empty, including whitespace outside ASCII.
TEST(CloudModels, InvalidChoicesAreRefusedBeforeAnythingIsRead) {
    struct Case {
        std::string capability, model_id;
    } cases[] = {
        {"Chat", "m"}, {"agent", "m"}, {"", "m"}, {"chat", ""}, {"image", " \t\n"},
        {"chat", "\xc2\xa0\xe3\x80\x80"},  // no-break space and ideographic space
    };
    for (auto& c : cases) {
        Service s;  // signed out: the choice check still comes first
        auto r = cloud::set_cloud_model(c.capability, c.model_id);
        EXPECT_EQ(r.ok() ? "ok" : r.error_text(), "Choose a valid Corvane Cloud model") << c.capability;
        EXPECT_EQ(s.server.request_count(), 0u);
    }
    // With a valid choice the next check is reached, and missing tokens give their own message.
    Service s;
    EXPECT_EQ(cloud::set_cloud_model("chat", "m").error_text(),
              "Connect your Corvane account before choosing a Cloud model");
}

// " m " is not blank, so it passes the check, which must not alter it: the id goes out and comes
// back with both spaces. The cached catalog has to go because it holds the preferences from before
// the choice.
TEST(CloudModels, SavedChoiceSendsTheIdUntrimmedAndDropsTheCachedCatalog) {
    Service s;
    s.home.sign_in("acc", "ref");
    seed_cached_catalog();
    s.server.push(reply(200, envelope(R"({"chatModelId":" m ","imageModelId":"i1"})")));
    auto r = cloud::set_cloud_model("chat", " m ");
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->chat_model_id, " m ");
    auto req = s.server.requests().at(0);
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.body, R"({"capability":"chat","modelId":" m "})");
    EXPECT_FALSE(req.header("x-corvane-show-unavailable-models").has_value());
    EXPECT_FALSE(cloud::agent_runtime_cache().model_catalog().has_value());
}

// A refused choice changes nothing at the service, so the cached preferences still hold and need
// no reload.
TEST(CloudModels, FailedChoiceKeepsTheCachedCatalog) {
    Service s;
    s.home.sign_in("acc", "ref");
    seed_cached_catalog();
    s.server.push(reply(400, envelope("null", 3, "Model not available")));
    EXPECT_EQ(cloud::set_cloud_model("image", "x").error_text(), "Model not available");
    EXPECT_TRUE(cloud::agent_runtime_cache().model_catalog().has_value());
}

}  // namespace
