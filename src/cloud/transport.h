#pragma once
// Talking to the vendor service: the answer envelope, the authenticated request with its one
// refresh on 401, and the refresh itself (one at a time in the process). Runs on worker threads.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/account.h"
#include "http/client.h"
#include "lib/json.h"
#include "lib/result.h"
#include "lib/secret.h"

namespace corvane::cloud {

inline constexpr const char* k_auth_required =
    "AUTH_REQUIRED: The Corvane Cloud session expired. Reconnect your account in Settings.";

// A client for the service: redirects followed (at most ten, never to another scheme than the
// base URL's), connection and stall limits, and an optional limit for the whole exchange.
Result<http::Client> service_client(std::chrono::milliseconds total_timeout = std::chrono::milliseconds(0));

// "Corvane returned an invalid response (404 Not Found)".
std::string invalid_response(int status);

// Checks an envelope's payload and keeps what it needs; a failure makes the answer invalid.
using PayloadReader = std::function<Result<void>(const FreeJson& data)>;

// Reads a whole answer as an envelope: its message for a code other than 0, "Corvane returned
// no data" without a payload, else the reader's verdict.
Result<void> unwrap(int status, const Result<std::string>& body, const PayloadReader& reader);

// Sends a request and reads the answer body whole (bounded). Answers carry tokens and session
// keys, so the body is wiped when the exchange is dropped.
struct Exchange {
    Exchange() = default;
    Exchange(Exchange&&) = default;
    Exchange& operator=(Exchange&& other) noexcept {
        wipe();
        status = other.status;
        body = std::move(other.body);
        return *this;
    }
    ~Exchange() { wipe(); }
    void wipe() {
        if (body) wipe_string(body.value());
    }
    int status = 0;
    Result<std::string> body = Error("no body");
};
// A 401 answer's body is dropped unread unless read_401_body is set (only the first answer of an
// authenticated request, which only triggers the refresh, is dropped). Requests sent on a thread
// inside a CancellationScope carry its cancellation.
Result<Exchange> exchange(const http::Client& client, const std::string& method, const std::string& url,
                          std::vector<http::Header> headers, const std::optional<FreeJson>& json_body,
                          bool read_401_body = false);

// Attaches a cancellation to every service request this thread sends while the scope lives.
class CancellationScope {
public:
    explicit CancellationScope(std::shared_ptr<http::Cancellation> cancellation);
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;
    // The cancellation of this thread's innermost scope, or null.
    static std::shared_ptr<http::Cancellation> current();

private:
    std::shared_ptr<http::Cancellation> m_previous;
};

struct AuthenticatedCall {
    std::string method;
    std::string path;  // below the base URL
    std::vector<http::Header> headers;
    std::optional<FreeJson> body;
    std::string not_signed_in;
    std::string send_failure;
    std::string retry_failure;
    // When the client cannot be built; empty: the send-failure text.
    std::string client_failure;
    // When the document cannot be loaded: its own text (false) or the not-signed-in text (true).
    bool load_failure_is_not_signed_in = false;
    std::chrono::milliseconds total_timeout{0};
    // When set, receives the tokens the last request was sent with (the refreshed ones after a 401).
    Tokens* used_tokens = nullptr;
};

// The authenticated-request rule. The reader runs on the payload of the last answer.
Result<void> authenticated_request(const AuthenticatedCall& call, const PayloadReader& reader);

// Exchanges the rejected session's refresh token for a new session and stores it.
Result<Tokens> refresh(const SecretBytes& refresh_token);

// Reads the Tokens record of a sign-in exchange or refresh answer.
Result<Tokens> read_tokens(const FreeJson& value);

}  // namespace corvane::cloud
