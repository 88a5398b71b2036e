/*
 * Runs the browser sign-in in two halves joined by the pending record in the auth document.
 * begin_login creates a verifier and a state, registers the verifier's hash with the service,
 * stores the pending record and answers the URL to open. complete_login needs that record: it
 * matches the callback against it, trades the code and the verifier for tokens, then stores these
 * and clears the record in one save. Neither half holds the document lock during its network
 * request.
 */
#include "cloud/login.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include <openssl/sha.h>
#include <unistd.h>

#include "cloud/account.h"
#include "cloud/cloud.h"
#include "cloud/records.h"
#include "cloud/transport.h"
#include "corvane/build_info.h"
#include "lib/fault.h"
#include "lib/fs.h"
#include "lib/utf8.h"
#include "url/url.h"

namespace corvane {
namespace cloud {

namespace {

struct AuthRequestResponse {
    std::string request_id;
    std::string authorize_url;
};

// The origin's parts, a missing port read as the scheme's default.
bool same_origin(const url::Url& a, const url::Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

// Turns each 3 bytes into 4 characters and leaves out padding, so 48 bytes give 64 characters and
// 32 bytes give 43, which is also what the reserve computes: (32 * 4 + 2) / 3 = 43.
std::string base64url(const unsigned char* data, std::size_t size) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    // Written as `i + 2 < size` because `size - 2` would wrap around for sizes 0 and 1.
    for (; i + 2 < size; i += 3) {
        // The bytes 4D 61 6E form 0x4D616E, whose 6-bit groups 19, 22, 5 and 46 give "TWFu".
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // Two left-over bytes need three characters, the last one filled up with two zero bits: 4D 61
    // gives "TWE". A single byte needs two, filled up with four: 4D gives "TQ".
    if (size - i == 2) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    } else if (size - i == 1) {
        unsigned v = data[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    }
    return out;
}

Result<std::string> random_urlsafe(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    std::size_t done = 0;
    while (done < count) {
        // getentropy refuses requests above 256 bytes, so larger counts are filled in pieces: 600
        // takes 256, 256 and 88.
        std::size_t n = std::min<std::size_t>(256, count - done);
        if (fault::check("cloud_random") != 0 || ::getentropy(bytes.data() + done, n) != 0)
            return Error("The operating system could not generate secure random data");
        done += n;
    }
    std::string out = base64url(bytes.data(), bytes.size());
    // A plain memset before the vector is freed could be optimised away; OPENSSL_cleanse is not.
    // The encoded text still carries the value, so wiping that is up to the caller.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return out;
}

std::string code_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(digest, sizeof digest);
}

std::string device_name() {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        const char* value = std::getenv(name);
        if (value && utf8::is_valid(value)) return value;
    }
    return "Corvane desktop";
}

Result<std::string> begin_login() {
    std::string device_id = TRY(load_or_create_device_id());
    // 48 random bytes become a 64-character verifier. The plain string is wiped as soon as
    // SecretBytes holds the value.
    std::string verifier = TRY(random_urlsafe(48));
    SecretBytes secret_verifier(verifier);
    wipe_string(verifier);
    std::string state = TRY(random_urlsafe(32));

    FreeJson body = FreeJson::object();
    body["appVersion"] = build_info::k_version;
    body["callbackScheme"] = "corvane";
    // Only the hash leaves the process here. The verifier itself is first sent in complete_login,
    // which lets the service tie the exchange to this request.
    body["codeChallenge"] = code_challenge(secret_verifier.view());
    body["deviceId"] = device_id;
    body["deviceName"] = device_name();
    body["platform"] = "linux";
    body["state"] = state;

    const std::string base = api_base_url();
    auto client = service_client();
    if (!client) return Error("Corvane could not reach the authorization service");
    auto answer = exchange(*client, "POST", base + "/api/desktop/auth/requests", {}, body, true);
    if (!answer) return Error("Corvane could not reach the authorization service");
    AuthRequestResponse response;
    TRY(unwrap(answer->status, answer->body, [&](const FreeJson& data) -> Result<void> {
        if (!data.is_object()) return Error("not an object");
        response.request_id = TRY(required_text(data, "requestId"));
        response.authorize_url = TRY(required_text(data, "authorizeUrl"));
        return {};
    }));

    auto authorize = url::parse(response.authorize_url);
    if (!authorize) return Error("Invalid authorization URL");
    auto service = url::parse(base);
    if (!service) return Error("Invalid Corvane API URL");
    // The caller opens this URL, so it must have the service's own scheme, host and port and the
    // expected path; an answer pointing elsewhere ends the sign-in before anything is stored.
    if (!same_origin(*authorize, *service) || authorize->opaque_path || authorize->pathname() != "/desktop/authorize")
        return Error("The authorization service returned an untrusted URL");

    {
        // The document is loaded again under the lock so that other fields saved meanwhile
        // survive. A new pending record replaces an earlier one, whose callback will then no
        // longer match.
        auto lock = lock_document();
        AuthDocument doc = TRY(load_auth_locked());
        doc.pending = PendingAuthorization{response.request_id, state, std::move(secret_verifier)};
        TRY(save_auth_locked(doc));
    }
    return authorize->href();
}

// Checks the callback fully before the code is sent. A refused callback leaves the pending record
// in place, so the right one can still complete the sign-in.
Result<void> complete_login(const std::string& callback_url) {
    auto callback = url::parse(callback_url);
    if (!callback) return Error("Invalid authorization callback");
    if (callback->scheme != "corvane" || callback->host != std::optional<std::string>("auth") ||
        callback->opaque_path || callback->pathname() != "/callback")
        return Error("Invalid authorization callback scheme");

    AuthDocument doc = TRY(load_auth());
    if (!doc.pending) return Error("No Corvane authorization is pending");

    std::optional<std::string> state, code, request_id;
    // When a name is repeated the last value wins, and unknown names are ignored.
    for (auto& [name, value] : url::parse_form_urlencoded(callback->query.value_or(""))) {
        if (name == "state") state = value;
        else if (name == "code") code = value;
        else if (name == "request_id") request_id = value;
    }
    if (!state) return Error("Authorization state is missing");
    if (!code) return Error("Authorization code is missing");
    if (!request_id) return Error("Authorization request ID is missing");
    if (*state != doc.pending->state || *request_id != doc.pending->request_id)
        return Error("Authorization state did not match");

    FreeJson body = FreeJson::object();
    body["code"] = *code;
    body["requestId"] = doc.pending->request_id;
    body["verifier"] = std::string(doc.pending->verifier.view());
    auto client = service_client();
    if (!client) return Error("Authorization exchange failed");
    auto answer = exchange(*client, "POST", api_base_url() + "/api/desktop/auth/exchange", {}, body, true);
    // The wipes stand before the answer check so that the early return after a failed exchange
    // does not skip them.
    wipe_string(body["verifier"].get_ref<std::string&>());
    wipe_string(*code);
    if (!answer) return Error("Authorization exchange failed");
    // Optional because the reader fills it in later; the dereference below relies on unwrap having
    // run the reader whenever it succeeds.
    std::optional<Tokens> tokens;
    TRY(unwrap(answer->status, answer->body, [&](const FreeJson& data) -> Result<void> {
        tokens = TRY(read_tokens(data));
        return {};
    }));

    {
        auto lock = lock_document();
        // `doc` was read before the network exchange and may be out of date, so the tokens go into
        // a fresh copy. Clearing the pending record in the same save means a repeated callback
        // finds nothing to complete.
        AuthDocument fresh = TRY(load_auth_locked());
        fresh.tokens = std::move(*tokens);
        fresh.pending.reset();
        TRY(save_auth_locked(fresh));
    }
    // Comes after the save, since cached sessions and catalogs may belong to the previous login.
    invalidate_agent_runtime_cache();
    return {};
}

}  // namespace cloud
}  // namespace corvane
