#pragma once
// Browser sign-in: an authorization-code request protected by PKCE (S256) and a random state,
// kept in auth.json between begin_login and complete_login. Runs on worker threads.
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace corvane::cloud {

// Unpadded base64url of `count` bytes from getentropy.
Result<std::string> random_urlsafe(std::size_t count);
std::string base64url(const unsigned char* data, std::size_t size);
// Unpadded base64url of SHA-256 of the verifier's bytes.
std::string code_challenge(std::string_view verifier);
// COMPUTERNAME, else HOSTNAME (each only when valid UTF-8), else "Corvane desktop".
std::string device_name();

// Registers a sign-in with the service and answers the authorization URL to open.
Result<std::string> begin_login();
// Checks the callback URL against the pending sign-in, exchanges the code and stores the tokens.
Result<void> complete_login(const std::string& callback_url);

}  // namespace corvane::cloud
