/*
 * Checks how API answers are read and how an authenticated call gets past a rejected token. Such a
 * call sends the stored access token; a first 401 leads to a refresh, the new tokens are stored
 * and the call is sent again, while later answers are judged by their envelope. The tests script
 * the server either with replies pushed in the order the requests will come, or with a handler
 * where threads or redirects are involved. What remains in the stored auth document shows whether
 * the session was kept, replaced or forgotten.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "cloud/transport.h"
#include "cloud_fixture.h"

using namespace corvane;
using namespace corvane::test;

namespace {

// The JSON content type is set on every reply, including those whose body is empty or not JSON.
ScriptedReply reply(int status, std::string body, std::string reason = "Whatever") {
    ScriptedReply r;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::move(body);
    r.headers.push_back({"Content-Type", "application/json"});
    return r;
}

// Calls the envelope reader directly, without a server. With code 0 and usable data the HTTP
// status does not matter; any other code turns the message into the error, even if data is
// present. The message must be a string even on success. The code must fit 32 signed bits, and
// 2147483648 is one above that limit.
TEST(Envelope, ReadingTable) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string result;  // "ok" or the error text
    } cases[] = {
        {"payload", 200, R"({"code":0,"message":"","data":{"x":1}})", "ok"},
        {"payload under another status", 500, R"({"code":0,"message":"","data":{"x":1}})", "ok"},
        {"null data", 200, R"({"code":0,"message":"m","data":null})", "Corvane returned no data"},
        {"no data", 200, R"({"code":0,"message":"m"})", "Corvane returned no data"},
        {"error code", 400, R"({"code":7,"message":"Invalid refresh token","data":{"x":1}})", "Invalid refresh token"},
        {"message missing", 200, R"({"code":0,"data":{"x":1}})", "Corvane returned an invalid response (200 OK)"},
        {"message null", 200, R"({"code":0,"message":null,"data":{"x":1}})", "Corvane returned an invalid response (200 OK)"},
        {"code beyond 32 bits", 200, R"({"code":2147483648,"message":"m","data":{"x":1}})",
         "Corvane returned an invalid response (200 OK)"},
        {"duplicate key", 200, R"({"code":0,"code":0,"message":"m","data":{"x":1}})",
         "Corvane returned an invalid response (200 OK)"},
        {"trailing text", 200, R"({"code":0,"message":"m","data":{"x":1}} x)", "Corvane returned an invalid response (200 OK)"},
        {"html", 502, "<html>bad gateway</html>", "Corvane returned an invalid response (502 Bad Gateway)"},
        {"payload of the wrong shape", 200, R"({"code":0,"message":"m","data":[1]})",
         "Corvane returned an invalid response (200 OK)"},
        {"unknown status", 599, "x", "Corvane returned an invalid response (599 <unknown status code>)"},
    };
    for (const auto& c : cases) {
        // The callback's own error "shape" never shows: the reader replaces it with the general
        // text about an invalid response, as the case with data [1] expects.
        auto r = cloud::unwrap(c.status, Result<std::string>(c.body), [](const FreeJson& data) -> Result<void> {
            if (!data.is_object()) return Error("shape");
            return {};
        });
        EXPECT_EQ(r.ok() ? "ok" : r.error_text(), c.result) << c.name;
    }
}

// The three texts differ from one another, so a test can tell from the error alone which step of
// the call gave up.
cloud::AuthenticatedCall models_call() {
    cloud::AuthenticatedCall call;
    call.method = "GET";
    call.path = "/api/desktop/models";
    call.not_signed_in = "Connect your Corvane account before loading Cloud models";
    call.send_failure = "send failed";
    call.retry_failure = "retry failed";
    return call;
}

// Runs one call and returns its payload as JSON text. The callback fills a local string by
// reference, and on an error that string is dropped and the error passed on.
Result<std::string> run_call(const cloud::AuthenticatedCall& call) {
    std::string seen;
    auto r = cloud::authenticated_request(call, [&](const FreeJson& data) -> Result<void> {
        seen = dump(data);
        return {};
    });
    if (!r) return r.release_error();
    return seen;
}

// Starts without a session, so each test that needs one signs in by itself with the tokens it
// wants to recognize later.
struct Service {
    CloudHome home;
    LoopbackServer server;
    Service() { cloud::set_api_base_url_for_test(server.origin()); }
};

TEST(AuthenticatedRequest, WithoutSessionAnswersTheOperationsText) {
    Service s;
    EXPECT_EQ(run_call(models_call()).error_text(), "Connect your Corvane account before loading Cloud models");
    // The missing session is noticed before anything is sent.
    EXPECT_EQ(s.server.request_count(), 0u);
}

TEST(AuthenticatedRequest, RefreshesOnceAndRetriesWithTheNewToken) {
    Service s;
    s.home.sign_in("old-access", "old-refresh");
    cloud::AuthDocument doc = *cloud::load_auth();
    // A pending sign-in is stored next to the tokens, to show that a refresh replaces the tokens
    // and leaves the rest of the document alone.
    doc.pending = cloud::PendingAuthorization{"req", "st", SecretBytes("ver")};
    ASSERT_TRUE(cloud::save_auth(doc).ok());

    // The replies are used up in order: the rejection, the answer to the refresh, then the answer
    // to the repeated call. Another order would give them to the wrong requests.
    s.server.push(reply(401, "expired"));
    s.server.push(reply(200, envelope(tokens_json("new-access", "new-refresh"))));
    s.server.push(reply(200, envelope(R"({"x":1})")));
    auto r = run_call(models_call());
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(*r, R"({"x":1})");
    auto requests = s.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer old-access");
    EXPECT_EQ(requests[1].path(), "/api/desktop/auth/refresh");
    EXPECT_EQ(requests[1].body, R"({"refreshToken":"old-refresh"})");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    // The refresh proves itself by the refresh token in its body and does not send the rejected
    // access token along.
    EXPECT_FALSE(requests[1].header("Authorization").has_value());
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer new-access");
    auto stored = cloud::load_auth();
    EXPECT_EQ(stored->tokens->access_token.view(), "new-access");
    EXPECT_EQ(stored->device_id, "device");
    ASSERT_TRUE(stored->pending.has_value());
    EXPECT_EQ(stored->pending->state, "st");
}

TEST(AuthenticatedRequest, RejectedRefreshForgetsTheSessionWithoutResending) {
    Service s;
    s.home.sign_in("a", "r");
    s.server.push(reply(401, ""));
    s.server.push(reply(401, R"({"code":1,"message":"Invalid refresh token"})"));
    EXPECT_EQ(run_call(models_call()).error_text(), cloud::k_auth_required);
    // Two requests, the call and the refresh: with no new token there is nothing to repeat the
    // call with.
    EXPECT_EQ(s.server.request_count(), 2u);
    EXPECT_FALSE(cloud::load_auth()->tokens.has_value());
}

TEST(AuthenticatedRequest, SecondRejectionForgetsTheNewSessionWithoutAnotherRefresh) {
    Service s;
    s.home.sign_in("a", "r");
    s.server.push(reply(401, ""));
    s.server.push(reply(200, envelope(tokens_json("a2", "r2"))));
    // This body cannot be read as an envelope, so the 401 counts as a rejection of the new token.
    // The session is dropped after three requests; a second refresh would have made a fourth.
    s.server.push(reply(401, "not json"));
    EXPECT_EQ(run_call(models_call()).error_text(), cloud::k_auth_required);
    EXPECT_EQ(s.server.request_count(), 3u);
    EXPECT_FALSE(cloud::load_auth()->tokens.has_value());
}

// Only the first 401 is a mere refresh trigger; a later 401 answer is read, and a valid envelope
// in it stands like any other answer.
TEST(AuthenticatedRequest, LaterRejectionsCarryingAValidEnvelopeAreRead) {
    struct Case {
        const char* name;
        int refresh_status;
        int retry_status;
    };
    // The 401 is put on the retry, on the refresh, and on both. In each round the bodies are
    // valid, so the outcome must be the same.
    for (const Case& c : {Case{"retry", 200, 401}, Case{"refresh", 401, 200}, Case{"both", 401, 401}}) {
        // A new fixture for each round, so that the request count starts from zero and no tokens
        // carry over.
        Service s;
        s.home.sign_in("a", "r");
        s.server.push(reply(401, envelope(R"({"x":"never read"})")));
        s.server.push(reply(c.refresh_status, envelope(tokens_json("a2", "r2"))));
        s.server.push(reply(c.retry_status, envelope(R"({"x":2})")));
        auto r = run_call(models_call());
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error_text();
        // The value 2 comes from the repeated call; the envelope in the first 401 was passed over.
        EXPECT_EQ(*r, R"({"x":2})") << c.name;
        EXPECT_EQ(s.server.request_count(), 3u) << c.name;
        EXPECT_EQ(cloud::load_auth()->tokens->access_token.view(), "a2") << c.name;
    }
}

TEST(AuthenticatedRequest, BurstOfRejectionsCausesOneRefresh) {
    Service s;
    s.home.sign_in("a", "r");
    std::atomic<int> rejected{0};
    std::promise<void> both_rejected;
    // Shared, because a handler may wait on it from more than one thread, which a plain future
    // does not allow.
    auto both = both_rejected.get_future().share();
    std::atomic<int> refreshes{0};
    // The refresh cannot finish until both callers have been rejected with the old token. Both
    // therefore need a new one at the same time, and the test shows that they share a single
    // refresh.
    s.server.set_handler([&](const RecordedRequest& r) {
        if (r.path() == "/api/desktop/auth/refresh") {
            ++refreshes;
            both.wait();  // hold the refresh until the second caller has met its 401 too
            return reply(200, envelope(tokens_json("a2", "r2")));
        }
        if (r.header("Authorization") == "Bearer a") {
            // The test for exactly 2 lets set_value run once, even if further rejections came; a
            // second call on the same promise would throw.
            if (++rejected == 2) both_rejected.set_value();
            return reply(401, "");
        }
        return reply(200, envelope(R"({"ok":true})"));
    });
    // The launch policy matters: a deferred task would start only at its get, so the first caller
    // would wait for a second that had not begun, and the test would hang.
    auto first = std::async(std::launch::async, [] { return run_call(models_call()); });
    auto second = std::async(std::launch::async, [] { return run_call(models_call()); });
    auto a = first.get();
    auto b = second.get();
    EXPECT_TRUE(a.ok()) << a.error_text();
    EXPECT_TRUE(b.ok()) << b.error_text();
    EXPECT_EQ(refreshes.load(), 1);
}

TEST(Refresh, SignInStoredMeanwhileSurvivesAndIsAnswered) {
    Service s;
    s.home.sign_in("a", "r");
    std::promise<void> signed_in;
    auto done = signed_in.get_future().share();
    std::promise<void> refresh_seen;
    s.server.set_handler([&](const RecordedRequest& r) {
        if (r.path() == "/api/desktop/auth/refresh") {
            // The order here is fixed: the refresh reaches the server, the new sign-in is stored,
            // and only then is the refresh answered. A second refresh request would throw on this
            // promise.
            refresh_seen.set_value();
            done.wait();
            return reply(200, envelope(tokens_json("from-refresh", "r-refresh")));
        }
        return reply(404, "");
    });
    // Runs on its own thread, because the handler holds the answer back until this thread has
    // stored the other sign-in.
    auto refreshing = std::async(std::launch::async, [] { return cloud::refresh(SecretBytes("r")); });
    refresh_seen.get_future().wait();
    s.home.sign_in("from-sign-in", "r-sign-in");
    signed_in.set_value();
    auto result = refreshing.get();
    ASSERT_TRUE(result.ok()) << result.error_text();
    // The caller too gets the newer sign-in, not the tokens the refresh brought back, so it goes
    // on with what is stored.
    EXPECT_EQ(result->access_token.view(), "from-sign-in");
    EXPECT_EQ(cloud::load_auth()->tokens->access_token.view(), "from-sign-in");
}

TEST(Refresh, FailureToSendKeepsTheSession) {
    Service s;
    s.home.sign_in("a", "r");
    // Redirected to a port where nothing listens: the exchange fails before any answer.
    s.server.push(ScriptedReply::redirect(307, "http://127.0.0.1:9/api/desktop/auth/refresh"));
    // Unlike a rejected refresh, one that got no answer says nothing about the token, so the
    // session stays for another attempt.
    EXPECT_EQ(cloud::refresh(SecretBytes("r")).error_text(), "The desktop session could not be refreshed");
    EXPECT_EQ(cloud::load_auth()->tokens->access_token.view(), "a");
}

TEST(Transport, FollowsTenRedirectsAndRefusesTheEleventh) {
    for (int hops : {10, 11}) {
        Service s;
        s.home.sign_in("a", "r");
        s.server.set_handler([&](const RecordedRequest& r) {
            // The number follows the five characters of "/hop/", so "/hop/7" gives 7; the first
            // request has another path and counts as 0.
            int n = r.path().rfind("/hop/", 0) == 0 ? std::stoi(r.path().substr(5)) : 0;
            // With hops at 10, the first request is sent to /hop/1 and so on until /hop/10
            // answers: ten redirects. With 11, /hop/10 redirects once more, and that eleventh one
            // is refused with the call's send_failure text.
            if (n < hops) return ScriptedReply::redirect(302, s.server.origin() + "/hop/" + std::to_string(n + 1));
            return reply(200, envelope(R"({"x":1})"));
        });
        auto r = run_call(models_call());
        if (hops == 10)
            EXPECT_TRUE(r.ok()) << r.error_text();
        else
            EXPECT_EQ(r.error_text(), "send failed");
    }
}

TEST(Transport, BodilessPostCarriesNoContentType) {
    Service s;
    s.home.sign_in("a", "r");
    s.server.push(reply(200, envelope(R"({"x":1})")));
    // The call gets a new method and path but no body, and it is the absence of a body that leaves
    // out the header.
    auto call = models_call();
    call.method = "POST";
    call.path = "/api/desktop/agent/session";
    ASSERT_TRUE(run_call(call).ok());
    EXPECT_FALSE(s.server.last_request().header("Content-Type").has_value());
}

TEST(AuthStatus, FollowsTheStoredExpiryThroughTheDriver) {
    TempDir home;
    // Builds an auth.json with a chosen refresh token expiry. The access token's expiry is "x",
    // which is no date, so the expected true with the 2999 value shows that the status goes by the
    // refresh token.
    auto legacy = [](const char* expiry) {
        return std::string(R"({"deviceId":"d","tokens":{"deviceId":"d","accessToken":"a","accessTokenExpiresAt":"x",)") +
               R"("refreshToken":"r","refreshTokenExpiresAt":")" + expiry + R"("},"pending":null})";
    };
    write_file(home / "auth.json", legacy("2999-01-01T00:00:00Z"));
    Headless app({"--home", home.path().string()});
    EXPECT_EQ(app.call("auth_status")["value"], true);
    // The file is rewritten while the driver is running, and the next call must already see the
    // past date; an answer kept from the first call would still be true.
    write_file(home / "auth.json", legacy("2001-01-01T00:00:00Z"));
    EXPECT_EQ(app.call("auth_status")["value"], false);
    EXPECT_EQ(app.finish(), 0);
}

}  // namespace
