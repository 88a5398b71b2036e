/*
 * Drives the Cloud Agent calls (session, model catalog, joint fetch, cancel and model resolution)
 * against a loopback HTTP server, then checks the results, the requests sent and what the runtime
 * cache holds. A Service points the client at that server and replaces both clocks; a test then
 * usually stores tokens through its CloudHome, queues replies per path and makes the calls.
 * Replies have to be queued before the call that uses them. Request counts per path tell a cache
 * hit from a load. The cache, clocks and base URL are shared beyond a single test, so the fixture
 * resets them at both ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <thread>

#include "ai/resolve.h"
#include "cloud/transport.h"
#include "cloud_fixture.h"
#include "lib/fault.h"

using namespace corvane;
using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

// The reason phrase matters to the tests: an unusable 200 body is reported as "(200 OK)", so
// status 200 has to carry "OK".
ScriptedReply reply(int status, std::string body) {
    return ScriptedReply::json(status, std::move(body), status == 200 ? "OK" : "Nope");
}

// The only model listed is an image model, and imageModelId names it. The resolution test needs
// both to match, because its second model comes from that preference.
const std::string k_catalog =
    R"({"models":[{"id":"img","name":"Image","provider":"p","capability":"image"}],)"
    R"("preferences":{"chatModelId":"c","imageModelId":"img"},"credits":3,"updatedAt":"u"})";

// 2030-01-01T00:00:00Z, the fixed "now" of these tests.
const auto k_now = std::chrono::sys_days(std::chrono::year(2030) / 1 / 1);

// Both values are pasted into the JSON unescaped, so they must not contain quotes or backslashes.
// The expiry may be any other text, which lets a test send one that is not a date.
std::string session(const std::string& token, const std::string& expires) {
    return envelope(R"({"token":")" + token + R"(","expiresAt":")" + expires + R"("})");
}

// The cloud service: session, catalog, cancel and refresh answers from per-path queues; a path
// without a queued answer fails the test with 599.
struct Service {
    // First member, so it is built before the server and destroyed after it: it saves the old base
    // URL before the constructor below replaces it, and restores the shared settings once the
    // server is gone.
    CloudHome home;
    // Guards queues, which the test fills while the server's threads take replies out.
    // answer_after is read without it, hence the rule that it is set before any request.
    std::mutex mutex;
    std::map<std::string, std::deque<ScriptedReply>> queues;
    // Time seen by the steady clock installed in the constructor. A test assigns a new value to
    // let a cached catalog age without sleeping; it is atomic so that the clock may be read from
    // another thread meanwhile.
    std::atomic<std::chrono::steady_clock::time_point> steady{std::chrono::steady_clock::time_point(1000h)};
    // Paths answered only once a request for another path has arrived (set before any request).
    std::map<std::string, std::string> answer_after;
    LoopbackServer server;  // last: its threads use the members above

    // When this body runs the server exists, so origin() can be used and the handler can capture
    // this. Both clocks are replaced here too, so no test starts on real time.
    Service() {
        cloud::set_api_base_url_for_test(server.origin());
        cloud::set_clock_for_test([] { return std::chrono::system_clock::time_point(k_now); });
        cloud::set_steady_clock_for_test([this] { return steady.load(); });
        server.set_handler([this](const RecordedRequest& request) {
            // Waits before taking the mutex, so the handler of the awaited path can still lock it
            // and answer. The loop has no time limit: whoever fills answer_after must make sure
            // the awaited request is really sent.
            if (auto awaited = answer_after.find(request.path()); awaited != answer_after.end())
                while (count(awaited->second) == 0) std::this_thread::yield();
            std::lock_guard lock(mutex);
            // Indexing creates an empty queue for an unknown path, so a path that was never
            // scripted and one whose replies are used up both end in the 599 branch.
            auto& queue = queues[request.path()];
            if (queue.empty()) {
                ScriptedReply none;
                none.status = 599;
                return none;
            }
            // Replies leave in the order they were queued, one per request. Queuing a 401 and then
            // a 200 on the same path therefore scripts a first attempt and its retry.
            ScriptedReply next = queue.front();
            queue.pop_front();
            return next;
        });
    }
    void queue(const std::string& path, ScriptedReply r) {
        std::lock_guard lock(mutex);
        queues[path].push_back(std::move(r));
    }
    // Counts what the server has recorded, whatever the answer was, so a request refused with 401
    // and its retry count as two.
    std::size_t count(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path() == path;
        return n;
    }
};

const std::string k_session = "/api/desktop/agent/session";
const std::string k_models = "/api/desktop/models";
const std::string k_cancel = "/api/desktop/agent/cancel";
const std::string k_refresh = "/api/desktop/auth/refresh";

}  // namespace

TEST(CloudAgentSession, CreatesASessionWithTheBearerAndReusesItPastTheMargin) {
    Service s;
    s.home.sign_in("acc", "ref");
    s.queue(k_session, reply(200, session("tok-1", "2030-01-01T00:35:00Z")));  // exactly 2,100 s away
    s.queue(k_session, reply(200, session("tok-2", "2030-01-01T00:35:00Z")));
    auto first = cloud::create_agent_credentials();
    ASSERT_TRUE(first.ok()) << first.error_text();
    EXPECT_EQ(first->base_url, s.server.origin() + "/api/desktop/agent/v1");
    EXPECT_EQ(first->model, "corvane-cloud");
    EXPECT_EQ(first->session_token.view(), "tok-1");
    auto request = s.server.last_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Authorization"), "Bearer acc");
    EXPECT_EQ(request.body, "");

    // Exactly 2,100 seconds left is not enough.
    auto second = cloud::create_agent_credentials();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->session_token.view(), "tok-2");
    EXPECT_EQ(s.count(k_session), 2u);

    // One nanosecond more is.
    cloud::set_clock_for_test([] { return std::chrono::system_clock::time_point(k_now) - 1ns; });
    // Setting the clock back by 1 ns leaves 2,100.000000001 s until tok-2 expires, just over the
    // limit. No third reply is queued, so a request here would meet the 599 and fail the test.
    auto third = cloud::create_agent_credentials();
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third->session_token.view(), "tok-2");
    EXPECT_EQ(s.count(k_session), 2u);
}

TEST(CloudAgentSession, ExpiryOffsetsPastExpiriesAndBadExpiries) {
    Service s;
    s.home.sign_in("acc", "ref");
    s.queue(k_session, reply(200, session("tok-1", "2030-01-01T12:00:00+02:00")));
    ASSERT_TRUE(cloud::create_agent_credentials().ok());
    auto cached = cloud::agent_runtime_cache().credentials();
    ASSERT_TRUE(cached.has_value());
    // 12:00 at offset +02:00 is 10:00 UTC, ten hours after k_now. Ignoring the offset would give
    // twelve.
    EXPECT_EQ(cached->expires_at, std::chrono::system_clock::time_point(k_now + 10h));

    // An expired session still serves this call; the next one asks again.
    s.queue(k_session, reply(200, session("tok-old", "2020-01-01T00:00:00Z")));
    s.queue(k_session, reply(200, session("tok-3", "2031-01-01T00:00:00Z")));
    // This is the very moment tok-1 expires, so no time is left on the cached session and the next
    // call has to ask the service.
    cloud::set_clock_for_test([] { return std::chrono::system_clock::time_point(k_now + 10h); });
    auto expired = cloud::create_agent_credentials();
    ASSERT_TRUE(expired.ok());
    EXPECT_EQ(expired->session_token.view(), "tok-old");
    EXPECT_EQ(cloud::create_agent_credentials()->session_token.view(), "tok-3");

    s.queue(k_session, reply(200, session("tok-4", "next tuesday")));
    // tok-3 is valid until 2031 and would be served from the cache. Without this the reply with
    // the bad expiry would never be requested.
    cloud::invalidate_agent_runtime_cache();
    EXPECT_EQ(cloud::create_agent_credentials().error_text(), "Corvane returned an invalid Cloud Agent expiry");
    // The cache was emptied just before, so an entry here could only be the rejected tok-4
    // session.
    EXPECT_FALSE(cloud::agent_runtime_cache().credentials().has_value());
}

// Three ways to fail: an envelope with a nonzero code passes on the service's own message, a 200
// whose data lacks the token is an invalid response quoting the status line, and null data has a
// text of its own.
TEST(CloudAgentSession, SessionFailures) {
    struct Case {
        const char* name;
        std::vector<ScriptedReply> replies;
        std::string text;
    } cases[] = {
        {"error code", {reply(403, envelope("null", 9, "Cloud Agent is unavailable for this account"))},
         "Cloud Agent is unavailable for this account"},
        {"no token", {reply(200, envelope(R"({"expiresAt":"2031-01-01T00:00:00Z"})"))},
         "Corvane returned an invalid response (200 OK)"},
        {"no data", {reply(200, envelope("null"))}, "Corvane returned no data"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Service for each case gives it empty reply queues and an emptied cache, so no case
        // sees what the one before left behind.
        Service s;
        s.home.sign_in("acc", "ref");
        // The made-up key marks this entry, so the check below can tell it from one the failed
        // call might have stored.
        cloud::agent_runtime_cache().store_credentials({"earlier", SecretBytes("old"), std::chrono::system_clock::now()});
        for (auto& r : c.replies) s.queue(k_session, r);
        EXPECT_EQ(cloud::create_agent_credentials().error_text(), c.text);
        // A failed request leaves the earlier entry in place.
        auto cached = cloud::agent_runtime_cache().credentials();
        ASSERT_TRUE(cached.has_value());
        EXPECT_EQ(cached->cache_key, "earlier");
    }
}

TEST(CloudAgentSession, AfterARefreshTheSessionIsStoredUnderTheNewTokensKey) {
    Service s;
    s.home.sign_in("acc-1", "ref-1");
    // Scripts the retry path: the session request with acc-1 gets a 401, the refresh yields acc-2,
    // and the repeated request succeeds with the new bearer.
    s.queue(k_session, reply(401, "{}"));
    s.queue(k_refresh, reply(200, envelope(tokens_json("acc-2", "ref-2"))));
    s.queue(k_session, reply(200, session("tok", "2031-01-01T00:00:00Z")));
    auto first = cloud::create_agent_credentials();
    ASSERT_TRUE(first.ok()) << first.error_text();
    EXPECT_EQ(s.server.last_request().header("Authorization"), "Bearer acc-2");
    // The stored tokens are now acc-2 and ref-2, so this lookup only hits if the session was filed
    // under them. Filed under the old tokens it would miss, send a third session request and get
    // the 599.
    auto again = cloud::create_agent_credentials();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->session_token.view(), "tok");
    EXPECT_EQ(s.count(k_session), 2u);
}

// Both cached entries are still fresh when the tokens change, so age cannot explain a reload. It
// is the change of tokens that must keep tok-a from acc-b, and the counts of two are one load per
// account.
TEST(CloudAgentSession, AnotherAccountNeverReceivesTheEarlierEntries) {
    Service s;
    s.home.sign_in("acc-a", "ref-a");
    s.queue(k_session, reply(200, session("tok-a", "2031-01-01T00:00:00Z")));
    s.queue(k_models, reply(200, envelope(k_catalog)));
    ASSERT_TRUE(cloud::create_agent_credentials().ok());
    ASSERT_TRUE(cloud::get_agent_model_catalog().ok());

    s.home.sign_in("acc-b", "ref-b");  // not through sign-in, so the cache is not emptied
    s.queue(k_session, reply(200, session("tok-b", "2031-01-01T00:00:00Z")));
    s.queue(k_models, reply(200, envelope(k_catalog)));
    EXPECT_EQ(cloud::create_agent_credentials()->session_token.view(), "tok-b");
    ASSERT_TRUE(cloud::get_agent_model_catalog().ok());
    EXPECT_EQ(s.count(k_session), 2u);
    EXPECT_EQ(s.count(k_models), 2u);
    EXPECT_EQ(s.server.last_request().header("Authorization"), "Bearer acc-b");
}

TEST(CloudAgentCatalog, ReusedUnderFiveMinutesAndReloadedAtFive) {
    Service s;
    s.home.sign_in("acc", "ref");
    for (int i = 0; i < 2; ++i) s.queue(k_models, reply(200, envelope(k_catalog)));
    const auto start = s.steady.load();
    auto first = cloud::get_agent_model_catalog();
    ASSERT_TRUE(first.ok()) << first.error_text();
    EXPECT_EQ(first->preferences.image_model_id, "img");
    // At 299.9 s the entry still counts as fresh, while at exactly 300 s it is already too old:
    // the limit itself is excluded. Age is measured on the steady clock; the wall clock stays at
    // k_now throughout.
    s.steady = start + 299900ms;
    ASSERT_TRUE(cloud::get_agent_model_catalog().ok());
    EXPECT_EQ(s.count(k_models), 1u);
    s.steady = start + 300s;
    ASSERT_TRUE(cloud::get_agent_model_catalog().ok());
    EXPECT_EQ(s.count(k_models), 2u);
}

TEST(CloudAgentCatalog, ALoadThatRefreshedIsLoadedAgainNextTime) {
    Service s;
    s.home.sign_in("acc-1", "ref-1");
    s.queue(k_models, reply(401, "{}"));
    s.queue(k_refresh, reply(200, envelope(tokens_json("acc-2", "ref-2"))));
    s.queue(k_models, reply(200, envelope(k_catalog)));
    s.queue(k_models, reply(200, envelope(k_catalog)));
    ASSERT_TRUE(cloud::get_agent_model_catalog().ok());
    ASSERT_TRUE(cloud::get_agent_model_catalog().ok());
    // The 401, its retry and the second call's own load make three. A session fetched through a
    // refresh is reused by the next call, but a catalog is not.
    EXPECT_EQ(s.count(k_models), 3u);
    // The load made with the refreshed token is reused.
    ASSERT_TRUE(cloud::get_agent_model_catalog().ok());
    EXPECT_EQ(s.count(k_models), 3u);
}

TEST(CloudAgentJointFetch, SignedOutOrUnreadableAlwaysAsksToConnect) {
    Service s;
    auto cloud = cloud::agent_cloud();
    EXPECT_EQ(cloud->fetch_agent_cloud_data().error_text(), "Connect your Corvane account before using Cloud Agent");
    EXPECT_EQ(cloud::get_agent_model_catalog().error_text(), "Connect your Corvane account before loading Cloud models");

    // The file exists but cannot be parsed, so load_auth() returns an error instead of a document
    // without tokens.
    write_file(s.home.auth_file(), "{not json");
    EXPECT_EQ(cloud->fetch_agent_cloud_data().error_text(), "Connect your Corvane account before using Cloud Agent");
    EXPECT_EQ(cloud::create_agent_credentials().error_text(), "Connect your Corvane account before using Cloud Agent");
    // The catalog call passes on the error from load_auth(), while the joint fetch and the session
    // call above replace it with the request to connect. The inequality makes sure the two texts
    // really differ.
    auto catalog = cloud::get_agent_model_catalog();
    ASSERT_FALSE(catalog.ok());
    EXPECT_EQ(catalog.error_text(), cloud::load_auth().error_text());
    EXPECT_NE(catalog.error_text(), "Connect your Corvane account before loading Cloud models");
    // Every call above was answered locally; neither missing nor unreadable tokens lead to a
    // request.
    EXPECT_EQ(s.server.request_count(), 0u);
}

TEST(CloudAgentJointFetch, BothSucceedTogether) {
    Service s;
    s.home.sign_in("acc", "ref");
    // Replies are queued per path, so the test does not depend on which half of the joint fetch
    // reaches the server first.
    s.queue(k_session, reply(200, session("tok", "2031-01-01T00:00:00Z")));
    s.queue(k_models, reply(200, envelope(k_catalog)));
    auto data = cloud::agent_cloud()->fetch_agent_cloud_data();
    ASSERT_TRUE(data.ok()) << data.error_text();
    EXPECT_EQ(data->credentials.session_token.view(), "tok");
    EXPECT_EQ(data->catalog.preferences.image_model_id, "img");
    // Both were stored: a second resolution makes no request.
    ASSERT_TRUE(cloud::agent_cloud()->fetch_agent_cloud_data().ok());
    EXPECT_EQ(s.server.request_count(), 2u);
}

TEST(CloudAgentJointFetch, TheFirstFailureEndsTheWaitAndAbandonsTheHeldSession) {
    Service s;
    s.home.sign_in("acc", "ref");
    ScriptedReply held;
    // The session request gets no status, so the fetch has to end through the catalog's failure.
    // Waiting for both halves would keep it from returning with the catalog's message.
    held.stall_before_status = true;
    s.queue(k_session, held);
    s.queue(k_models, reply(500, envelope("null", 3, "The catalog is being rebuilt")));
    // The catalog may only fail once the session request is held: a fetch cancelled before
    // the session half sends never reaches the server at all.
    s.answer_after[k_models] = k_session;
    auto data = cloud::agent_cloud()->fetch_agent_cloud_data();
    ASSERT_FALSE(data.ok());
    EXPECT_EQ(data.error_text(), "The catalog is being rebuilt");
    // The held session request is dropped in flight and stores nothing.
    s.server.wait_abandoned(1);
    // Looked at only after the server has seen the held request dropped, so the session half is no
    // longer waiting for an answer. The failed catalog must leave no entry either.
    EXPECT_FALSE(cloud::agent_runtime_cache().credentials().has_value());
    EXPECT_FALSE(cloud::agent_runtime_cache().model_catalog().has_value());
}

// The session half gets a 401 and starts a refresh that is held. The catalog fails only after that
// refresh has arrived, so the joint fetch is abandoned while the refresh is under way.
TEST(CloudAgentJointFetch, AnAbandonedRefreshReleasesTheRefreshForTheNextCaller) {
    Service s;
    s.home.sign_in("acc-1", "ref-1");
    ScriptedReply held;
    held.stall_before_status = true;
    s.queue(k_session, reply(401, "{}"));
    s.queue(k_refresh, held);
    s.queue(k_models, reply(500, envelope("null", 3, "No catalog")));
    // The catalog may only fail once the session half waits inside its refresh.
    s.answer_after[k_models] = k_refresh;
    auto data = cloud::agent_cloud()->fetch_agent_cloud_data();
    EXPECT_EQ(data.error_text(), "No catalog");
    s.server.wait_abandoned(1);
    // The refresh lock is free again and the old tokens are still stored.
    s.queue(k_refresh, reply(200, envelope(tokens_json("acc-2", "ref-2"))));
    // The held reply left the queue with the first refresh request, so this one takes the reply
    // just queued. ref-1 is still the right token, because the abandoned refresh never received
    // new ones.
    auto refreshed = cloud::refresh(SecretBytes("ref-1"));
    ASSERT_TRUE(refreshed.ok()) << refreshed.error_text();
    EXPECT_EQ(refreshed->access_token.view(), "acc-2");
}

TEST(CloudAgentCancel, SendsTheCancelAndReadsTheCount) {
    Service s;
    // Without tokens nothing is sent.
    auto none = cloud::cancel_active_agent_call();
    ASSERT_TRUE(none.ok());
    // Being signed out is no error for a cancel: there is nothing to stop, so the result is a
    // successful count of zero.
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(s.server.request_count(), 0u);

    s.home.sign_in("acc", "ref");
    s.queue(k_cancel, reply(200, envelope(R"({"canceled":2})")));
    s.queue(k_cancel, reply(200, envelope(R"({"canceled":0})")));
    // The count is read as an unsigned number, so -1 is refused as an invalid response although
    // the status is 200 and the envelope's code is 0.
    s.queue(k_cancel, reply(200, envelope(R"({"canceled":-1})")));
    auto two = cloud::cancel_active_agent_call();
    ASSERT_TRUE(two.ok()) << two.error_text();
    EXPECT_EQ(*two, 2u);
    auto request = s.server.last_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Authorization"), "Bearer acc");
    EXPECT_EQ(*cloud::cancel_active_agent_call(), 0u);
    EXPECT_EQ(cloud::cancel_active_agent_call().error_text(), "Corvane returned an invalid response (200 OK)");

    // A cancel goes through the same refresh and retry as the other calls, and the count returned
    // is the one from the retry.
    s.queue(k_cancel, reply(401, "{}"));
    s.queue(k_refresh, reply(200, envelope(tokens_json("acc-2", "ref-2"))));
    s.queue(k_cancel, reply(200, envelope(R"({"canceled":1})")));
    EXPECT_EQ(*cloud::cancel_active_agent_call(), 1u);
    EXPECT_EQ(s.server.last_request().header("Authorization"), "Bearer acc-2");
}

TEST(CloudAgentCancel, FailsWithinItsLimit) {
    Service s;
    s.home.sign_in("acc", "ref");
    // Shortens the limit so that the held reply below ends the call after 200 ms. CloudHome's
    // destructor sets it to 0 again for later tests.
    cloud::set_cancel_limit_for_test(200ms);
    ScriptedReply held;
    held.stall_before_status = true;
    s.queue(k_cancel, held);
    EXPECT_EQ(cloud::cancel_active_agent_call().error_text(), "Corvane could not cancel the Cloud Agent request");

    // Makes creating the HTTP client fail, so the error arises before anything is sent and has a
    // text different from the timeout's. The fault is cleared right after the call, before the
    // checks, so it cannot reach later code.
    fault::set_fault("http_client_create", EIO);
    auto unprepared = cloud::cancel_active_agent_call();
    fault::clear_faults();
    EXPECT_EQ(unprepared.error_text(), "Corvane could not prepare Cloud Agent cancellation");

    // Valid JSON, but an array where a document is expected. Unlike missing tokens, which give a
    // count of zero, an unreadable file makes the cancel fail with the error from load_auth().
    write_file(s.home.auth_file(), "[]");
    auto unreadable = cloud::cancel_active_agent_call();
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error_text(), cloud::load_auth().error_text());
}

TEST(CloudAgentResolution, ACloudAgentModelResolvesToTheSessionAndTheChosenImageModel) {
    Service s;
    s.home.sign_in("acc", "ref");
    s.queue(k_session, reply(200, session("tok", "2031-01-01T00:00:00Z")));
    s.queue(k_models, reply(200, envelope(k_catalog)));
    // The config names the cloud kind but sets no URL, model name or key; resolving has to fill
    // these in from the joint fetch.
    ai::ModelConfig agent;
    agent.id = "agent";
    agent.name = "Agent model";
    agent.capability = "agent";
    agent.provider.kind = std::string(ai::k_cloud_kind);
    auto resolved = ai::resolve_model_settings({agent}, cloud::agent_cloud());
    ASSERT_TRUE(resolved.ok()) << resolved.error_text();
    // One configured model becomes two: the agent itself, and the image model chosen by the
    // catalog's imageModelId. Both carry the session token as their key, not the account's access
    // token.
    ASSERT_EQ(resolved->models.size(), 2u);
    EXPECT_EQ(resolved->agent_model_id, "agent");
    EXPECT_EQ(resolved->models[0].config.provider.base_url, s.server.origin() + "/api/desktop/agent/v1");
    EXPECT_EQ(resolved->models[0].config.provider.model, "corvane-cloud");
    EXPECT_EQ(resolved->models[0].api_key.view(), "tok");
    EXPECT_EQ(resolved->models[1].config.provider.model, "img");
    EXPECT_EQ(resolved->models[1].api_key.view(), "tok");

    // Signed out, the resolution asks to connect before any request.
    ASSERT_TRUE(cloud::save_auth(cloud::AuthDocument{}).ok());
    EXPECT_EQ(ai::resolve_model_settings({agent}, cloud::agent_cloud()).error_text(),
              "Connect your Corvane account before using Cloud Agent");
    // Still the session and catalog requests of the first resolution. The second ends without a
    // request although the first had succeeded with the same config.
    EXPECT_EQ(s.server.request_count(), 2u);
}
