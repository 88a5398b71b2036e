/*
 * Drives the desktop sign-in against a loopback service, in its two halves: beginning registers a
 * request and stores a pending sign-in, and completing checks the callback against it before
 * exchanging the code for tokens. The halves are linked only through the stored auth document, so
 * the tests read it back to see what each success or failure left behind. The flow tests share a
 * fixture that owns a home and a server and points the process-wide API base URL at that server. A
 * completion needs an earlier begin, and a later begin replaces the pending sign-in of the one
 * before.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "cloud/login.h"
#include "cloud/transport.h"
#include "cloud_fixture.h"
#include "lib/fault.h"
#include "lib/strict_json.h"

using namespace corvane;
using namespace corvane::test;

namespace {

// Only 200 gets its usual reason. BeginFailures still expects "502 Bad Gateway" for a reply sent
// as "502 Nope", so that phrase is derived from the status code and not from the reason on the
// wire.
ScriptedReply reply(int status, std::string body) {
    return ScriptedReply::json(status, std::move(body), status == 200 ? "OK" : "Nope");
}

// Saves and clears an environment variable for one test.
struct EnvGuard {
    std::string name;
    // Empty optional means the variable was not set at all, which differs from set to an empty
    // string; the restore keeps the two apart.
    std::optional<std::string> saved;
    // The value is copied into a string before the variable is removed, because the pointer from
    // getenv may not outlive the change to the environment.
    explicit EnvGuard(std::string n) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) saved = v;
        ::unsetenv(name.c_str());
    }
    // Puts back the state found at construction, whatever the test has set since: the old value
    // overwrites the present one, or the variable is removed if it was unset before.
    ~EnvGuard() {
        if (saved)
            ::setenv(name.c_str(), saved->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

// The loopback service of sign-in: each request registration answers the next request id and
// an authorization URL on its own origin; the exchange answers tokens or the scripted error.
struct Service {
    CloudHome home;
    // With both name variables cleared, the device name falls back to "Corvane desktop", which the
    // expected registration body relies on no matter which machine runs the test.
    EnvGuard computer{"COMPUTERNAME"};
    EnvGuard host{"HOSTNAME"};
    // Atomic because the handler increments it on the server's threads.
    std::atomic<int> next_request{1};
    // Either a path, which is put on the server's origin, or a full URL, which is sent unchanged;
    // authorize_url makes the choice on each request.
    std::string authorize_path = "/desktop/authorize?flow=desktop";
    // While set, the exchange answers 400 with code 4001 and this text; reset it to get tokens
    // again.
    std::optional<std::string> exchange_error;
    LoopbackServer server;  // last: its threads use the members above

    // The origin is known only once the server member exists, so the base URL is set here in the
    // body. The handler keeps the this pointer, so a fixture must stay where it was built.
    Service() {
        cloud::set_api_base_url_for_test(server.origin());
        server.set_handler([this](const RecordedRequest& request) {
            if (request.path() == "/api/desktop/auth/requests") {
                // The counter is raised after use, so the first registration gets "req-1" and the
                // next "req-2".
                std::string id = "req-" + std::to_string(next_request++);
                FreeJson data = {{"requestId", id}, {"authorizeUrl", authorize_url()}};
                return reply(200, envelope(data.dump()));
            }
            // The service accepts any code and verifier. Whether the right ones were sent has to
            // be checked on the recorded request.
            if (request.path() == "/api/desktop/auth/exchange") {
                if (exchange_error) return reply(400, envelope("null", 4001, *exchange_error));
                return reply(200, envelope(tokens_json("acc-new", "ref-new")));
            }
            return reply(404, "{}");
        });
    }
    // "relative:" sends the rest as written.
    std::string authorize_url() const {
        // The prefix "relative:" is nine characters long, hence the 9; what follows is sent
        // without the origin even if it begins with a slash.
        if (authorize_path.rfind("relative:", 0) == 0) return authorize_path.substr(9);
        return authorize_path.rfind("/", 0) == 0 ? server.origin() + authorize_path : authorize_path;
    }
    // Reads the pending sign-in from storage on each call. With none stored it throws, which ends
    // the test as a failure instead of handing on an empty value.
    cloud::PendingAuthorization pending() {
        auto doc = cloud::load_auth();
        if (!doc || !doc->pending) throw std::runtime_error("no pending authorization");
        return *doc->pending;
    }
    std::size_t exchanges() const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path() == "/api/desktop/auth/exchange";
        return n;
    }
};

// Builds the callback that completes the given sign-in. Values go in without percent-encoding, so
// a code passed here must already be fit for a query string.
std::string callback(const cloud::PendingAuthorization& p, const std::string& code = "the-code") {
    return "corvane://auth/callback?state=" + p.state + "&code=" + code + "&request_id=" + p.request_id;
}

}  // namespace

// The challenge is the SHA-256 digest of the verifier in base64url without padding: 32 bytes
// become 43 characters.
TEST(CloudLogin, ChallengeMatchesTheRfc7636Example) {
    EXPECT_EQ(cloud::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(CloudLogin, RandomValuesAreUnpaddedBase64Url) {
    // Each 3 bytes give 4 characters and a remainder is rounded up without padding: 32 bytes give
    // (128 + 2) / 3 = 43, 48 give 64 and 600 give 800. The first two are the lengths of the state
    // and the verifier checked further down.
    for (std::size_t n : {32u, 48u, 600u}) {
        auto value = cloud::random_urlsafe(n);
        ASSERT_TRUE(value.ok());
        EXPECT_EQ(value->size(), (n * 4 + 2) / 3);
        EXPECT_EQ(value->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
    EXPECT_NE(*cloud::random_urlsafe(32), *cloud::random_urlsafe(32));
    fault::set_fault("cloud_random", EIO);
    auto failed = cloud::random_urlsafe(32);
    // Cleared before the assertion, because a failing ASSERT leaves the test at once and would
    // pass the fault on to the tests after it.
    fault::clear_faults();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error_text(), "The operating system could not generate secure random data");
}

TEST(CloudLogin, DeviceNamePrefersComputerNameThenHostName) {
    EnvGuard computer("COMPUTERNAME"), host("HOSTNAME");
    EXPECT_EQ(cloud::device_name(), "Corvane desktop");
    ::setenv("HOSTNAME", "box", 1);
    EXPECT_EQ(cloud::device_name(), "box");
    ::setenv("COMPUTERNAME", "\xff", 1);
    // A lone 0xff byte is not valid UTF-8, so the computer name is passed over and the host name
    // is used instead.
    EXPECT_EQ(cloud::device_name(), "box");
    ::setenv("COMPUTERNAME", "", 1);
    // A variable that is set but empty still counts as set, and wins over the host name "box".
    EXPECT_EQ(cloud::device_name(), "");
}

TEST(CloudLogin, BeginRegistersTheRequestAndStoresThePendingSignIn) {
    Service s;
    // An older session is stored first, so the test can show that registration sends no
    // Authorization header even when a token is at hand, and that beginning does not sign the user
    // out.
    s.home.sign_in("acc-old", "ref-old");
    auto url = cloud::begin_login();
    ASSERT_TRUE(url.ok()) << url.error_text();
    EXPECT_EQ(*url, s.server.origin() + "/desktop/authorize?flow=desktop");

    auto request = s.server.last_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path(), "/api/desktop/auth/requests");
    EXPECT_FALSE(request.header("Authorization").has_value());
    auto pending = s.pending();
    EXPECT_EQ(pending.request_id, "req-1");
    // 43 characters come from 32 random bytes and 64 from 48.
    EXPECT_EQ(pending.state.size(), 43u);
    EXPECT_EQ(pending.verifier.size(), 64u);
    auto device = cloud::load_or_create_device_id();
    ASSERT_TRUE(device.ok());
    // The body is compared as exact text, with its keys in alphabetical order. The challenge is
    // recomputed from the stored verifier, which ties the two halves together. The version is
    // written out here, so it must be changed along with the version the application reports.
    std::string expected = R"({"appVersion":"1.0.6","callbackScheme":"corvane","codeChallenge":")" +
                           cloud::code_challenge(pending.verifier.view()) + R"(","deviceId":")" + *device +
                           R"(","deviceName":"Corvane desktop","platform":"linux","state":")" + pending.state + R"("})";
    EXPECT_EQ(request.body, expected);
    // The stored session stays usable until a completion replaces it.
    auto doc = cloud::load_auth();
    ASSERT_TRUE(doc->tokens.has_value());
    EXPECT_EQ(doc->tokens->access_token.view(), "acc-old");
    // The verifier is a secret: it never reaches auth.json.
    EXPECT_EQ(read_file(s.home.auth_file()).find(std::string(pending.verifier.view())), std::string::npos);
}

TEST(CloudLogin, AuthorizationUrlChecks) {
    struct Case {
        std::string authorize;  // a leading "/" is put on the service origin
        std::string error;      // empty: accepted
        std::string answered;   // the answer's path on the origin when accepted
        // Sends the text through the "relative:" prefix, so that a path reaches the client without
        // an origin.
        bool as_written = false;
    };
    Service s;
    const std::string port = std::to_string(s.server.port());
    // A text that cannot be parsed as an absolute URL is "invalid"; one that parses but differs in
    // scheme, host, port or path is "untrusted". The comparison follows normalization:
    // "/desktop/x/../authorize" becomes "/desktop/authorize", the scheme's case is folded and a
    // space turns into "%20", while "%7e" stays as it is. The path must then match exactly,
    // including case and the absence of a trailing slash, and "localhost" does not pass for
    // 127.0.0.1.
    const std::vector<Case> cases = {
        {"/desktop/authorize", "", "/desktop/authorize"},
        {"/desktop/x/../authorize?a=%7e b", "", "/desktop/authorize?a=%7e%20b"},
        {"HTTP://127.0.0.1:" + port + "/desktop/authorize#top", "", "/desktop/authorize#top"},
        {"/desktop/authorize/", "The authorization service returned an untrusted URL", ""},
        {"/Desktop/authorize", "The authorization service returned an untrusted URL", ""},
        {"http://127.0.0.1:1/desktop/authorize", "The authorization service returned an untrusted URL", ""},
        {"https://127.0.0.1:" + port + "/desktop/authorize", "The authorization service returned an untrusted URL", ""},
        {"http://localhost:" + port + "/desktop/authorize", "The authorization service returned an untrusted URL", ""},
        {"/desktop/authorize", "Invalid authorization URL", "", true},
        {"http://[::1/desktop/authorize", "Invalid authorization URL", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorize);
        auto doc = cloud::load_auth();
        ASSERT_TRUE(doc.ok());
        // An accepted case leaves a pending sign-in behind. Without this reset the next refused
        // case would find it and fail its last check.
        doc->pending.reset();
        ASSERT_TRUE(cloud::save_auth(*doc).ok());
        s.authorize_path = c.as_written ? "relative:" + c.authorize : c.authorize;
        auto url = cloud::begin_login();
        if (c.error.empty()) {
            ASSERT_TRUE(url.ok()) << url.error_text();
            EXPECT_EQ(*url, s.server.origin() + c.answered);
            EXPECT_TRUE(cloud::load_auth()->pending.has_value());
        } else {
            ASSERT_FALSE(url.ok());
            EXPECT_EQ(url.error_text(), c.error);
            // A refused URL must leave nothing pending, although the service has already
            // registered the request by then.
            EXPECT_FALSE(cloud::load_auth()->pending.has_value());
        }
    }
}

TEST(CloudLogin, BeginFailures) {
    Service s;
    // A readable envelope with an error code passes on the service's own message, whatever the
    // HTTP status.
    s.server.set_handler([](const RecordedRequest&) { return reply(500, envelope("null", 7, "Sign-in is paused")); });
    EXPECT_EQ(cloud::begin_login().error_text(), "Sign-in is paused");
    // A body that is not an envelope yields the general text with the status instead.
    s.server.set_handler([](const RecordedRequest&) { return reply(502, "<html>"); });
    EXPECT_EQ(cloud::begin_login().error_text(), "Corvane returned an invalid response (502 Bad Gateway)");
    // The data lacks authorizeUrl, so the envelope is sound but its content is not; this reads as
    // an invalid response even under 200.
    s.server.set_handler([](const RecordedRequest&) { return reply(200, envelope(R"({"requestId":"r"})")); });
    EXPECT_EQ(cloud::begin_login().error_text(), "Corvane returned an invalid response (200 OK)");
    s.server.set_handler([](const RecordedRequest&) { return reply(200, envelope("null")); });
    EXPECT_EQ(cloud::begin_login().error_text(), "Corvane returned no data");
    EXPECT_FALSE(cloud::load_auth()->pending.has_value());

    std::string gone;
    {
        // The server lives only for this block. Its origin then names a port that has stopped
        // listening, so the connection fails before any answer.
        LoopbackServer closed;
        gone = closed.origin();
    }
    cloud::set_api_base_url_for_test(gone);
    EXPECT_EQ(cloud::begin_login().error_text(), "Corvane could not reach the authorization service");
}

TEST(CloudLogin, CallbackChecksInOrderSendNothing) {
    Service s;
    ASSERT_TRUE(cloud::begin_login().ok());
    auto p = s.pending();
    // All the right values, so the scheme, host and path cases below can fail only for what stands
    // before the question mark.
    const std::string ok = "state=" + p.state + "&code=c&request_id=" + p.request_id;
    // The cases follow the order of the checks: parsing, then scheme, host and path, then presence
    // of state, code and request id, and only then their values. So a wrong request_id together
    // with a missing code is reported as the missing code. A "state=" with no value counts as
    // present and fails the match, and of a repeated state the last one is compared.
    struct Case {
        std::string url;
        std::string error;
    } cases[] = {
        {"not a url", "Invalid authorization callback"},
        {"corvane-dev://auth/callback?" + ok, "Invalid authorization callback scheme"},
        {"corvane://AUTH/callback?" + ok, "Invalid authorization callback scheme"},
        {"corvane://auth/callback/?" + ok, "Invalid authorization callback scheme"},
        {"corvane://auth/Callback?" + ok, "Invalid authorization callback scheme"},
        {"corvane:auth/callback?" + ok, "Invalid authorization callback scheme"},
        {"https://auth/callback?" + ok, "Invalid authorization callback scheme"},
        {"corvane://auth/callback", "Authorization state is missing"},
        {"corvane://auth/callback?code=c&request_id=" + p.request_id, "Authorization state is missing"},
        {"corvane://auth/callback?request_id=x&state=" + p.state, "Authorization code is missing"},
        {"corvane://auth/callback?state=" + p.state + "&code=c", "Authorization request ID is missing"},
        {"corvane://auth/callback?state=&code=c&request_id=" + p.request_id, "Authorization state did not match"},
        {"corvane://auth/callback?state=" + p.state + "&code=c&request_id=req-9", "Authorization state did not match"},
        {"corvane://auth/callback?" + ok + "&state=other", "Authorization state did not match"},
        {"corvane://auth/callback?state=" + p.state + "x&code=c&request_id=" + p.request_id,
         "Authorization state did not match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = cloud::complete_login(c.url);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error_text(), c.error);
    }
    // None of the refusals reached the service, and the one pending sign-in served every case, so
    // a stray callback cannot use it up.
    EXPECT_EQ(s.exchanges(), 0u);
    EXPECT_EQ(s.pending().state, p.state);
}

TEST(CloudLogin, CallbackValuesAreComparedDecodedAndTheLastOfARepeatCounts) {
    Service s;
    ASSERT_TRUE(cloud::begin_login().ok());
    auto p = s.pending();
    std::string encoded_state;
    // Writes each byte as a percent sign and two hex digits, high half first: "A" is 0x41 and
    // becomes "%41". The unsigned type keeps both table indexes between 0 and 15.
    for (unsigned char c : p.state) {
        static const char* hex = "0123456789ABCDEF";
        encoded_state += '%';
        encoded_state += hex[c >> 4];
        encoded_state += hex[c & 15];
    }
    // Scheme case is folded by the parser; extra parameters and the fragment are ignored.
    std::string url = "CORVANE://auth/callback?state=wrong&state=" + encoded_state +
                      "&code=a+b%2Bc&request_id=" + p.request_id + "&extra=1#frag";
    // The first state in the URL is wrong and the second right, so success shows that the later
    // one counts and that it is decoded before comparing.
    auto r = cloud::complete_login(url);
    ASSERT_TRUE(r.ok()) << r.error_text();
    auto exchange = s.server.last_request();
    EXPECT_EQ(exchange.path(), "/api/desktop/auth/exchange");
    EXPECT_FALSE(exchange.header("Authorization").has_value());
    // In the query "a+b%2Bc" the plus stands for a space and "%2B" for a plus, giving "a b+c". The
    // verifier is the one kept since the begin, and it leaves the machine only in this exchange.
    EXPECT_EQ(exchange.body, R"({"code":"a b+c","requestId":")" + p.request_id + R"(","verifier":")" +
                                 std::string(p.verifier.view()) + R"("})");
}

TEST(CloudLogin, FullFlowStoresTokensClearsThePendingSignInAndEmptiesTheCache) {
    Service s;
    // This callback also lacks a state, yet the answer is about the missing sign-in: that check
    // comes before any look at the URL.
    auto before = cloud::complete_login("corvane://auth/callback");
    EXPECT_EQ(before.error_text(), "No Corvane authorization is pending");

    ASSERT_TRUE(cloud::begin_login().ok());
    auto first = s.pending();
    ASSERT_TRUE(cloud::begin_login().ok());
    auto second = s.pending();
    EXPECT_NE(first.state, second.state);
    EXPECT_EQ(second.request_id, "req-2");
    // Only the second sign-in remains pending.
    EXPECT_EQ(cloud::complete_login(callback(first)).error_text(), "Authorization state did not match");

    // A refused exchange keeps the pending sign-in, so the same callback can be tried again.
    s.exchange_error = "The sign-in code expired";
    EXPECT_EQ(cloud::complete_login(callback(second)).error_text(), "The sign-in code expired");
    EXPECT_EQ(s.pending().state, second.state);
    s.exchange_error.reset();

    // Puts an entry with a current time into the cache, so that its absence after sign-in is due
    // to the completion and not to its age.
    cloud::agent_runtime_cache().store_model_catalog({"old-key", {}, std::chrono::steady_clock::now()});
    auto done = cloud::complete_login(callback(second));
    ASSERT_TRUE(done.ok()) << done.error_text();
    auto doc = cloud::load_auth();
    ASSERT_TRUE(doc.ok());
    EXPECT_FALSE(doc->pending.has_value());
    ASSERT_TRUE(doc->tokens.has_value());
    EXPECT_EQ(doc->tokens->access_token.view(), "acc-new");
    EXPECT_EQ(doc->tokens->refresh_token.view(), "ref-new");
    EXPECT_FALSE(cloud::agent_runtime_cache().model_catalog().has_value());
    EXPECT_TRUE(cloud::is_authenticated());

    EXPECT_EQ(cloud::complete_login(callback(second)).error_text(), "No Corvane authorization is pending");
    // Two exchanges were sent, the refused one and the successful one. The callback with the old
    // state and the final replay were turned away before sending.
    EXPECT_EQ(s.exchanges(), 2u);
}

TEST(CloudLogin, ExchangeNotSent) {
    Service s;
    ASSERT_TRUE(cloud::begin_login().ok());
    auto p = s.pending();
    std::string gone;
    {
        LoopbackServer closed;
        gone = closed.origin();
    }
    // The begin above needed a working service; only now is the base URL moved to a dead port, so
    // that the exchange alone fails.
    cloud::set_api_base_url_for_test(gone);
    EXPECT_EQ(cloud::complete_login(callback(p)).error_text(), "Authorization exchange failed");
    // A failure to send keeps the pending sign-in, just as a refused exchange does.
    EXPECT_TRUE(cloud::load_auth()->pending.has_value());
}
