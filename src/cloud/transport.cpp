/*
 * Sends requests to the vendor service and turns its JSON envelopes into payloads or error texts.
 * authenticated_request loads the stored tokens and sends through exchange; on a 401 it calls
 * refresh and sends once more. unwrap then checks the envelope and hands its data to the caller's
 * reader. One process-wide mutex serializes refreshes, and a thread-local cancellation reaches
 * every request made through exchange, the refresh included.
 */
#include "cloud/transport.h"

#include "cloud/cloud.h"
#include "cloud/records.h"
#include "http/status.h"
#include "lib/strict_json.h"

namespace corvane::cloud {

namespace {

constexpr std::size_t k_max_answer_bytes = 16 * 1024 * 1024;

// Held for the whole of refresh, network wait included, so that a second caller with the same
// rejected token can find the first one's result in the document.
std::mutex& refresh_lock() {
    static std::mutex lock;
    return lock;
}

thread_local std::shared_ptr<http::Cancellation> t_cancellation;

std::string bearer(const Tokens& tokens) { return "Bearer " + std::string(tokens.access_token.view()); }

}  // namespace

Result<http::Client> service_client(std::chrono::milliseconds total_timeout) {
    http::ClientOptions options;
    options.follow_redirects = true;
    options.max_redirects = 10;
    std::string base = api_base_url();
    options.redirect_protocols = base.rfind("http://", 0) == 0 ? "http" : "https";
    options.connect_timeout = std::chrono::seconds(30);
    options.stall_timeout = std::chrono::seconds(60);
    options.total_timeout = total_timeout;
    return http::Client::create(options);
}

std::string invalid_response(int status) {
    return "Corvane returned an invalid response (" + http::status_text(status) + ")";
}

Result<void> unwrap(int status, const Result<std::string>& body, const PayloadReader& reader) {
    // A body that was not read whole arrives as an Error and gives the same text as malformed
    // JSON.
    if (!body) return Error(invalid_response(status));
    auto parsed = strict_json::parse(*body);
    if (!parsed || !parsed->is_object()) return Error(invalid_response(status));
    FreeJson& envelope = parsed.value();
    // The payload may hold tokens: its copy here is wiped whatever the outcome.
    struct Wipe {
        // The guard is declared after `parsed`, so it is destroyed first and this reference is
        // still valid when it wipes.
        FreeJson& value;
        ~Wipe() { wipe_texts(value); }
    } wipe{envelope};
    auto code = envelope.find("code");
    auto message = envelope.find("message");
    if (code == envelope.end() || message == envelope.end() || !message->is_string()) return Error(invalid_response(status));
    int64_t code_value;
    // Unsigned is tested first because is_number_integer also holds for unsigned values. An
    // unsigned 2147483648 is refused here and -2147483649 below; a float fails both tests.
    if (code->is_number_unsigned()) {
        if (code->get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) return Error(invalid_response(status));
        code_value = static_cast<int64_t>(code->get<uint64_t>());
    } else if (code->is_number_integer()) {
        code_value = code->get<int64_t>();
        if (code_value < INT32_MIN) return Error(invalid_response(status));
    } else {
        return Error(invalid_response(status));
    }
    // From here on the HTTP status decides nothing: a nonzero code yields the service's message,
    // and code 0 goes on even under an error status.
    if (code_value != 0) return Error(message->get<std::string>());
    auto data = envelope.find("data");
    if (data == envelope.end() || data->is_null()) return Error("Corvane returned no data");
    // The reader's own error text is dropped here.
    if (!reader(*data)) return Error(invalid_response(status));
    return {};
}

CancellationScope::CancellationScope(std::shared_ptr<http::Cancellation> cancellation)
    : m_previous(std::move(t_cancellation)) {
    t_cancellation = std::move(cancellation);
}

// Must run on the thread that built the scope, and nested scopes must end in reverse order, since
// each puts back what it found.
CancellationScope::~CancellationScope() { t_cancellation = std::move(m_previous); }

std::shared_ptr<http::Cancellation> CancellationScope::current() { return t_cancellation; }

Result<Exchange> exchange(const http::Client& client, const std::string& method, const std::string& url,
                          std::vector<http::Header> headers, const std::optional<FreeJson>& json_body,
                          bool read_401_body) {
    http::Request request(method, url);
    request.headers = std::move(headers);
    request.cancellation = t_cancellation;
    if (json_body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = dump(*json_body);
    }
    auto response = client.send(std::move(request));
    // Only a failed send returns an Error; an incomplete body still gives an Exchange, with its
    // status kept and the Error in out.body.
    if (!response) return response.release_error();
    Exchange out;
    out.status = (*response)->status();
    if (out.status == 401 && !read_401_body) return out;  // dropped unread
    http::BodyRead read = (*response)->read_body(k_max_answer_bytes);
    if (read.outcome == http::BodyRead::Outcome::Complete)
        out.body = std::move(read.body);
    else
        out.body = Error(read.outcome == http::BodyRead::Outcome::TooLarge ? "too large" : read.error);
    return out;
}

Result<Tokens> read_tokens(const FreeJson& value) {
    if (!value.is_object()) return Error("invalid tokens");
    Tokens t;
    t.device_id = TRY(required_text(value, "deviceId"));
    std::string access = TRY(required_text(value, "accessToken"));
    t.access_token = SecretBytes(access);
    wipe_string(access);
    t.access_token_expires_at = TRY(required_text(value, "accessTokenExpiresAt"));
    std::string refresh_token = TRY(required_text(value, "refreshToken"));
    t.refresh_token = SecretBytes(refresh_token);
    wipe_string(refresh_token);
    t.refresh_token_expires_at = TRY(required_text(value, "refreshTokenExpiresAt"));
    return t;
}

Result<Tokens> refresh(const SecretBytes& refresh_token) {
    std::lock_guard refreshing(refresh_lock());
    {
        AuthDocument doc = TRY(load_auth());
        if (!doc.tokens) return Error(k_auth_required);
        // The token was replaced before this caller got the lock, so no request is sent. If two
        // calls are rejected with token A and the first stores B, the second finds B here and
        // returns it.
        if (!(doc.tokens->refresh_token == refresh_token)) return std::move(*doc.tokens);
    }
    auto client = service_client();
    if (!client) return Error("The desktop session could not be refreshed");
    FreeJson body = FreeJson::object();
    body["refreshToken"] = std::string(refresh_token.view());
    auto answer = exchange(*client, "POST", api_base_url() + "/api/desktop/auth/refresh", {}, body, true);
    // get_ref reaches the string inside the JSON object, so that one is wiped and not a copy; it
    // comes before the check so that a failed send is covered too.
    std::string& sent = body["refreshToken"].get_ref<std::string&>();
    wipe_string(sent);
    if (!answer) return Error("The desktop session could not be refreshed");

    std::optional<Tokens> received;
    auto read = unwrap(answer->status, answer->body, [&](const FreeJson& data) -> Result<void> {
        received = TRY(read_tokens(data));
        return {};
    });
    if (!read) {
        // Only a 401 clears the stored tokens; under any other status a failed answer leaves the
        // user signed in.
        if (answer->status == 401) {
            TRY(clear_tokens_if_current(refresh_token));
            return Error(k_auth_required);
        }
        return read.release_error();
    }

    // Taken only after the network wait. The comparison and the save share this lock, so no other
    // holder can store a session between them.
    auto lock = lock_document();
    AuthDocument doc = TRY(load_auth_locked());
    // A session stored meanwhile by a new sign-in is newer than this one: keep it.
    if (doc.tokens && !(doc.tokens->refresh_token == refresh_token)) return std::move(*doc.tokens);
    doc.tokens = *received;
    TRY(save_auth_locked(doc));
    return std::move(*received);
}

Result<void> authenticated_request(const AuthenticatedCall& call, const PayloadReader& reader) {
    auto loaded = load_auth();
    if (!loaded) return Error(call.load_failure_is_not_signed_in ? call.not_signed_in : loaded.error_text());
    if (!loaded->tokens) return Error(call.not_signed_in);
    Tokens tokens = std::move(*loaded->tokens);

    auto client = service_client(call.total_timeout);
    if (!client) return Error(call.client_failure.empty() ? call.send_failure : call.client_failure);
    const std::string url = api_base_url() + call.path;
    // Copies the call's headers each time, because exchange consumes its vector and the retry
    // needs a new bearer.
    auto with_auth = [&](const Tokens& t) {
        auto headers = call.headers;
        headers.push_back({"Authorization", bearer(t)});
        return headers;
    };
    auto answer = exchange(*client, call.method, url, with_auth(tokens), call.body);
    if (!answer) return Error(call.send_failure);
    if (answer->status == 401) {
        // A failed refresh ends the call with its own error, not with retry_failure.
        tokens = TRY(refresh(tokens.refresh_token));
        // The last answer is read whatever its status: a 401 carrying a valid envelope stands.
        answer = exchange(*client, call.method, url, with_auth(tokens), call.body, true);
        if (!answer) return Error(call.retry_failure);
    }
    // Set before the answer is judged, so the caller gets the tokens even when the envelope or the
    // reader fails.
    if (call.used_tokens) *call.used_tokens = tokens;
    auto read = unwrap(answer->status, answer->body, reader);
    // A 401 here can only come from the second send, made with the tokens refresh returned.
    if (!read && answer->status == 401) {
        TRY(clear_tokens_if_current(tokens.refresh_token));
        return Error(k_auth_required);
    }
    return read;
}

}  // namespace corvane::cloud
