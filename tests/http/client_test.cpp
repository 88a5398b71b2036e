/*
 * Tests the HTTP client against a scripted server on the loopback interface. A test queues replies
 * or sets a handler, sends a Request through a Client, examines the Response and then looks at
 * what the server recorded. `send` returns once the status and headers are in; the body is read
 * afterwards under a size cap and ends as Complete, TooLarge or Failed. The server is declared
 * before the response, so that dropping the response closes the connection while the server is
 * still there to notice it.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/status.h"
#include "support/loopback_server.h"

namespace corvane::http {
namespace {

using test::LoopbackServer;
using test::ScriptedReply;
using namespace std::chrono_literals;

// The check is an EXPECT because the ASSERT macros work only in functions that return void. With
// the default options the client does not follow redirects.
Client make_client(ClientOptions options = {}) {
    auto client = Client::create(std::move(options));
    EXPECT_TRUE(client.ok());
    return client.release_value();
}

// Returns null after recording a failed send, so callers assert the pointer before they use it. An
// error status such as 401 is still a successful send.
std::unique_ptr<Response> send_ok(const Client& client, Request request) {
    auto response = client.send(std::move(request));
    EXPECT_TRUE(response.ok()) << response.error_text();
    if (!response) return nullptr;
    return response.release_value();
}

TEST(HttpClientTest, SendsTheRequestAndHandsBackStatusHeadersAndBody) {
    LoopbackServer server;
    // The reason phrase is invented on purpose: the text checked below is made from the number 201
    // and ignores what the server wrote.
    ScriptedReply reply = ScriptedReply::json(201, R"({"done":true})", "Made Up Words");
    // The spaces around the value must be gone when it is read; `abc` is what remains.
    reply.headers.emplace_back("X-Trace", "  abc  ");
    server.push(reply);

    Request request("POST", server.origin() + "/v1/things?x=1");
    request.headers.push_back({"Content-Type", "application/json"});
    // A tab inside a value is allowed and has to reach the server unchanged.
    request.headers.push_back({"Authorization", "Bearer secret\tpart"});
    request.body = R"({"a":1})";
    auto response = send_ok(make_client(), std::move(request));
    ASSERT_TRUE(response);

    EXPECT_EQ(response->status(), 201);
    EXPECT_EQ(status_text(response->status()), "201 Created");
    // Header names are found whatever their case: the server sent `X-Trace`.
    EXPECT_EQ(response->header("x-trace"), "abc");
    EXPECT_EQ(response->header("content-type"), "application/json");
    EXPECT_FALSE(response->header("X-Missing").has_value());
    BodyRead body = response->read_body(1024);
    ASSERT_EQ(body.outcome, BodyRead::Outcome::Complete);
    EXPECT_EQ(body.body, R"({"done":true})");

    auto seen = server.last_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/things?x=1");
    EXPECT_EQ(seen.version, "HTTP/1.1");
    EXPECT_EQ(seen.header("authorization"), "Bearer secret\tpart");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    // The client does not ask for a 100 Continue before it sends the body.
    EXPECT_FALSE(seen.header("Expect").has_value());
    EXPECT_EQ(seen.body, R"({"a":1})");
}

TEST(HttpClientTest, GetSendsNoBodyAndOtherMethodsSendAnEmptyOne) {
    LoopbackServer server;
    server.push(ScriptedReply::json(200, "{}"));
    server.push(ScriptedReply::json(200, "{}"));
    auto client = make_client();
    send_ok(client, Request("GET", server.origin() + "/models"));
    send_ok(client, Request("POST", server.origin() + "/cancel"));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    // A GET announces no length at all, whereas a POST without a body states a length of 0, which
    // tells the server that nothing follows.
    EXPECT_FALSE(seen[0].header("Content-Length").has_value());
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].header("Content-Length"), "0");
}

TEST(HttpClientTest, ChunkedBodiesArriveWhole) {
    LoopbackServer server;
    ScriptedReply reply;
    reply.framing = ScriptedReply::Framing::Chunked;
    // The pieces break inside a key and inside the array, so a boundary that leaked into the body
    // would show.
    reply.chunks = {"{\"par", "ts\":[1,", "2]}"};
    server.push(reply);
    auto response = send_ok(make_client(), Request("GET", server.origin() + "/"));
    ASSERT_TRUE(response);
    BodyRead body = response->read_body(1024);
    ASSERT_EQ(body.outcome, BodyRead::Outcome::Complete);
    EXPECT_EQ(body.body, "{\"parts\":[1,2]}");
}

TEST(HttpClientTest, ABodyShorterThanAnnouncedFailsToRead) {
    LoopbackServer server;
    ScriptedReply reply = ScriptedReply::json(200, "{\"partial\":");
    // 11 bytes are sent where 100 are announced. Status and headers are fine, so the send succeeds
    // and the shortfall appears only when the body is read.
    reply.declared_length = 100;
    server.push(reply);
    auto response = send_ok(make_client(), Request("GET", server.origin() + "/"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->read_body(1024).outcome, BodyRead::Outcome::Failed);
    // A broken transfer stays broken.
    EXPECT_FALSE(response->next_chunk().ok());
}

TEST(HttpClientTest, ABodyWithoutLengthEndsAtClose) {
    LoopbackServer server;
    ScriptedReply reply = ScriptedReply::json(200, "[1,2,3]");
    // Without a length or chunks, the closing of the connection marks the end of the body. The
    // close is therefore a normal end here, unlike in the test before.
    reply.framing = ScriptedReply::Framing::Close;
    server.push(reply);
    auto response = send_ok(make_client(), Request("GET", server.origin() + "/"));
    ASSERT_TRUE(response);
    BodyRead body = response->read_body(1024);
    ASSERT_EQ(body.outcome, BodyRead::Outcome::Complete);
    EXPECT_EQ(body.body, "[1,2,3]");
}

// The stalling server never sends what it holds back, so only the limit ends the exchange; the
// limit is far longer than the server takes to accept, read the request and send what it does
// send, so a loaded machine cannot run into it before the stall.
constexpr auto k_stall_limit = 3s;

TEST(HttpClientTest, AStallBeforeTheStatusRunsIntoTheTimeLimit) {
    LoopbackServer server;
    ScriptedReply reply;
    reply.stall_before_status = true;
    server.push(reply);
    // No status ever arrives, so `send` itself fails; there is no Response to inspect.
    auto response = make_client({.total_timeout = k_stall_limit}).send(Request("GET", server.origin() + "/"));
    EXPECT_FALSE(response.ok());
    // The server read the request and was holding the connection when the client gave up.
    server.wait_abandoned(1);
    // Running into the limit does not lead to a second attempt.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClientTest, AStallInsideTheBodyFailsTheRead) {
    LoopbackServer server;
    ScriptedReply reply = ScriptedReply::json(200, std::string(1000, 'a'));
    // The status and 10 of 1000 bytes arrive, so the send succeeds. The limit covers the whole
    // exchange and goes on running while the body is read.
    reply.stall_after_bytes = 10;
    server.push(reply);
    auto response = send_ok(make_client({.total_timeout = k_stall_limit}), Request("GET", server.origin() + "/"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), 200);
    // The cap is above the 1000 announced bytes, so the outcome cannot be TooLarge and must come
    // from the stall.
    BodyRead body = response->read_body(4096);
    EXPECT_EQ(body.outcome, BodyRead::Outcome::Failed);
    EXPECT_FALSE(body.error.empty());
}

TEST(HttpClientTest, RedirectsAreFollowedOnlyWhenTheClientSaysSo) {
    LoopbackServer server;
    // A handler chooses the reply by path, because the same paths are requested by two clients
    // that behave differently.
    server.set_handler([&](const test::RecordedRequest& request) {
        if (request.path() == "/old") return ScriptedReply::redirect(301, server.origin() + "/new");
        return ScriptedReply::json(200, "\"arrived\"");
    });
    // By default the redirect itself is the answer: its status and Location are handed back, and
    // the target is not requested.
    auto stay = send_ok(make_client(), Request("GET", server.origin() + "/old"));
    ASSERT_TRUE(stay);
    EXPECT_EQ(stay->status(), 301);
    EXPECT_EQ(stay->header("Location"), server.origin() + "/new");
    EXPECT_EQ(server.request_count(), 1u);

    auto follow = send_ok(make_client({.follow_redirects = true}), Request("GET", server.origin() + "/old"));
    ASSERT_TRUE(follow);
    EXPECT_EQ(follow->status(), 200);
    EXPECT_EQ(follow->read_body(100).body, "\"arrived\"");
    // One request from the first client, and two from the second, for `/old` and `/new`.
    EXPECT_EQ(server.request_count(), 3u);
}

TEST(HttpClientTest, TheStatusIsAnsweredWithoutReadingAnEndlessBody) {
    LoopbackServer server;
    ScriptedReply reply;
    reply.status = 401;
    reply.reason = "Go Away";
    // The body has no end, so a send that waited for all of it would not return.
    reply.endless = true;
    server.push(reply);
    {
        auto response = send_ok(make_client(), Request("GET", server.origin() + "/"));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status(), 401);
    }
    // Dropping the response closes the connection: the server stops writing.
    server.wait_abandoned(1);
    EXPECT_EQ(server.abandoned_count(), 1u);
}

TEST(HttpClientTest, ReadingStopsAsSoonAsTheCapIsCrossed) {
    LoopbackServer server;
    ScriptedReply reply;
    reply.endless = true;
    server.push(reply);
    auto response = send_ok(make_client(), Request("GET", server.origin() + "/"));
    ASSERT_TRUE(response);
    // Reading has to give up once more than 100000 bytes have come in, since waiting for the end
    // would take forever.
    EXPECT_EQ(response->read_body(100000).outcome, BodyRead::Outcome::TooLarge);
    // Drops the response before the wait; the server sees the connection as abandoned only once
    // the client has closed it.
    response.reset();
    server.wait_abandoned(1);
}

// One row of the cap test: how large the body is, how its end is made known to the client, and the
// outcome expected under a cap of 524288 bytes.
struct CapCase {
    std::size_t body_size;
    ScriptedReply::Framing framing;
    BodyRead::Outcome outcome;
};

class BodyCapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(BodyCapTest, ABodyEqualToTheCapIsRead) {
    // The cap is inclusive: 524288 bytes are read whole, and one byte more is too large.
    const std::size_t cap = 524288;
    LoopbackServer server;
    ScriptedReply reply;
    reply.body = std::string(GetParam().body_size, 'z');
    reply.framing = GetParam().framing;
    if (reply.framing == ScriptedReply::Framing::Chunked) {
        // Cuts the body into pieces of 10000 bytes; substr shortens the last one. 524289 bytes
        // give 52 full pieces and one of 4289, so the cap is crossed inside the last piece.
        for (std::size_t at = 0; at < reply.body.size(); at += 10000) reply.chunks.push_back(reply.body.substr(at, 10000));
    }
    server.push(reply);
    auto response = send_ok(make_client(), Request("GET", server.origin() + "/"));
    ASSERT_TRUE(response);
    BodyRead body = response->read_body(cap);
    EXPECT_EQ(body.outcome, GetParam().outcome);
    if (body.outcome == BodyRead::Outcome::Complete) {
        EXPECT_EQ(body.body.size(), GetParam().body_size);
    }
}

// Both sizes around the cap are tried with both framings: a stated length gives the size away in
// advance, while chunks have to be counted as they arrive. An empty body is Complete, not a
// failure.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BodyCapTest,
    ::testing::Values(CapCase{524288, ScriptedReply::Framing::Length, BodyRead::Outcome::Complete},
                      CapCase{524289, ScriptedReply::Framing::Length, BodyRead::Outcome::TooLarge},
                      CapCase{524288, ScriptedReply::Framing::Chunked, BodyRead::Outcome::Complete},
                      CapCase{524289, ScriptedReply::Framing::Chunked, BodyRead::Outcome::TooLarge},
                      CapCase{0, ScriptedReply::Framing::Length, BodyRead::Outcome::Complete}));

// The parameter is a std::string and not a C string, so that a value can contain a zero byte.
class UnsendableHeaderTest : public ::testing::TestWithParam<std::string> {};

TEST_P(UnsendableHeaderTest, IsRefusedBeforeAnythingIsSent) {
    LoopbackServer server;
    Request request("GET", server.origin() + "/");
    request.headers.push_back({"x-api-key", GetParam()});
    auto response = make_client().send(std::move(request));
    EXPECT_FALSE(response.ok());
    // The value is checked before the request goes out, so the server records nothing.
    EXPECT_EQ(server.request_count(), 0u);
    // The public check agrees with `send`, so a caller can test a value beforehand.
    EXPECT_FALSE(is_sendable_header_value(GetParam()));
}

// A line feed would end the header and turn the rest into one of its own. The zero byte needs the
// explicit length 4, because the literal would otherwise stop after `ke`.
INSTANTIATE_TEST_SUITE_P(ControlBytes, UnsendableHeaderTest,
                         ::testing::Values(std::string("key\nInjected: yes"), std::string("key\r"),
                                           std::string("ke\0y", 4), std::string("\x01key"), std::string("key\x7f"),
                                           std::string("\x1f")));

// The tab is a control byte that is allowed, bytes from 0x80 up pass as they are, and an empty
// value is valid.
TEST(HttpClientTest, TabsAndNonAsciiBytesInHeaderValuesAreSendable) {
    EXPECT_TRUE(is_sendable_header_value("a\tb"));
    EXPECT_TRUE(is_sendable_header_value("caf\xc3\xa9"));
    EXPECT_TRUE(is_sendable_header_value(""));
}

TEST(HttpClientTest, NoServerMeansTheRequestCannotBeSent) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets bind pick a free one; getsockname then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    // Bound but not listening: connecting is refused.
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    // The socket stays open until the send is over, so no other program can take the port and
    // answer on it.
    auto response = make_client().send(Request("GET", url));
    ::close(fd);
    EXPECT_FALSE(response.ok());
}

TEST(HttpClientTest, LoopbackRequestsBypassAProxyFromTheEnvironment) {
    LoopbackServer server;
    server.push(ScriptedReply::json(200, "{}"));
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    // The client is created after the variable is set, so it would see the proxy whether it looked
    // at creation or at sending.
    auto response = make_client().send(Request("GET", server.origin() + "/"));
    ::unsetenv("http_proxy");
    // The variable is removed before this assertion, because a failed ASSERT leaves the test at
    // once and would let the setting reach later tests.
    ASSERT_TRUE(response.ok()) << response.error_text();
    EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace corvane::http
