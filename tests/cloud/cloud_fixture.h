/*
 * Gives each cloud test a private account state and builds the JSON the service would answer with.
 * CloudHome redirects the home directory and the credential store on construction and undoes this
 * on destruction, together with the base URL, clocks and cancel limit a test may have changed.
 * tokens_json() output is meant to be passed to envelope() as its data.
 */
#pragma once
// A temporary home with its own credential store and a loopback stand-in for the vendor service.
#include <cstdlib>
#include <string>

#include "cloud/account.h"
#include "cloud/cloud.h"
#include "cloud/records.h"
#include "platform/credentials.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace corvane::test {

struct CloudHome {
    TempDir dir;
    platform::MemoryCredentialStore store;
    std::string saved_home;
    bool had_home = false;
    std::string saved_url;

    CloudHome() {
        // An unset variable and an empty one are told apart, so the destructor knows whether to
        // restore a value or remove the variable.
        if (const char* v = std::getenv("CORVANE_HOME")) {
            had_home = true;
            saved_home = v;
        }
        ::setenv("CORVANE_HOME", dir.path().c_str(), 1);
        platform::set_process_credentials(&store);
        saved_url = cloud::api_base_url();
        cloud::invalidate_agent_runtime_cache();
    }
    ~CloudHome() {
        // The process holds a plain pointer to store, so it must be withdrawn before the member is
        // destroyed.
        platform::set_process_credentials(nullptr);
        cloud::set_api_base_url_for_test(saved_url);
        cloud::set_clock_for_test(nullptr);
        cloud::set_steady_clock_for_test(nullptr);
        cloud::set_cancel_limit_for_test(std::chrono::milliseconds(0));
        cloud::invalidate_agent_runtime_cache();
        if (had_home)
            ::setenv("CORVANE_HOME", saved_home.c_str(), 1);
        else
            ::unsetenv("CORVANE_HOME");
    }
    std::filesystem::path auth_file() const { return dir / "auth.json"; }

    // Stores a signed-in session through the account store.
    void sign_in(const std::string& access, const std::string& refresh,
                 const std::string& refresh_expiry = "2999-01-01T00:00:00Z") {
        // Saves the tokens without clearing the runtime cache; the test that switches accounts
        // relies on this.
        cloud::AuthDocument doc;
        doc.device_id = "device";
        cloud::Tokens t;
        t.device_id = "token-device";
        t.access_token = SecretBytes(access);
        t.access_token_expires_at = "2999-01-01T00:00:00Z";
        t.refresh_token = SecretBytes(refresh);
        t.refresh_token_expires_at = refresh_expiry;
        doc.tokens = std::move(t);
        auto saved = cloud::save_auth(doc);
        if (!saved) throw std::runtime_error(saved.error_text());
    }
};

inline std::string tokens_json(const std::string& access, const std::string& refresh) {
    return R"({"deviceId":"token-device","accessToken":")" + access +
           R"(","accessTokenExpiresAt":"2999-01-01T00:00:00Z","refreshToken":")" + refresh +
           R"(","refreshTokenExpiresAt":"2999-01-01T00:00:00Z"})";
}

// data is inserted as raw JSON, so "null" becomes a JSON null. Code 0 marks success.
inline std::string envelope(const std::string& data, int code = 0, const std::string& message = "ok") {
    return R"({"code":)" + std::to_string(code) + R"(,"message":")" + message + R"(","data":)" + data + "}";
}

}  // namespace corvane::test
