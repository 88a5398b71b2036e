#pragma once
// The cloud account document auth.json: device id, the session tokens and a sign-in under way.
// Secret values live in the credential store (service "corvane-cloud-account"); auth.json holds
// the rest. One process-wide lock serialises every load and every load-change-save of the
// document; it is never held across a network call. Safe from any thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "lib/result.h"
#include "lib/secret.h"

namespace corvane::cloud {

struct Tokens {
    std::string device_id;
    SecretBytes access_token;
    std::string access_token_expires_at;
    SecretBytes refresh_token;
    std::string refresh_token_expires_at;
};

struct PendingAuthorization {
    std::string request_id;
    std::string state;
    SecretBytes verifier;
};

struct AuthDocument {
    std::string device_id;
    std::optional<Tokens> tokens;
    std::optional<PendingAuthorization> pending;
};

inline constexpr const char* k_account_service = "corvane-cloud-account";

Result<std::filesystem::path> auth_path();
Result<AuthDocument> load_auth();
Result<void> save_auth(const AuthDocument& document);
// The document lock, for load-change-save sequences of other cloud operations. Use the
// *_locked variants while holding it.
std::unique_lock<std::mutex> lock_document();
Result<AuthDocument> load_auth_locked();
Result<void> save_auth_locked(const AuthDocument& document);

bool is_authenticated();
// Forgets the session when its refresh token is still the given one, then empties the cache.
Result<void> clear_tokens_if_current(const SecretBytes& refresh_token);
Result<std::string> load_or_create_device_id();
// Unpadded base64url of SHA-256 of the access token (43 characters).
std::string auth_cache_key(const Tokens& tokens);

// An RFC 3339 time with offset as an instant (microseconds, so far years do not overflow);
// nullopt when it does not parse.
using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
std::optional<Instant> parse_rfc3339(const std::string& text);

// The clocks of the cloud client: is_authenticated and session expiry use the system clock, the
// catalog's age the monotonic one.
std::chrono::system_clock::time_point system_now();
std::chrono::steady_clock::time_point steady_now();

#ifdef CORVANE_TEST_HOOKS
// Test seams for both clocks (null restores the real one).
void set_clock_for_test(std::function<std::chrono::system_clock::time_point()> clock);
void set_steady_clock_for_test(std::function<std::chrono::steady_clock::time_point()> clock);
#endif

}  // namespace corvane::cloud
