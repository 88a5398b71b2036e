#pragma once
// Absolute URLs parsed and serialised the way the WHATWG URL standard does it, for the subset the
// core needs: no base URL, hosts through UTS #46 (libidn2), canonical IPv4 and IPv6 forms, and the
// path setter. Pure functions, safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::url {

struct Url {
    std::string scheme;                 // lower case, without ':'
    std::string username;               // percent-encoded
    std::string password;               // percent-encoded
    std::optional<std::string> host;    // serialised host ("[::1]" for IPv6); nullopt when none
    std::optional<uint16_t> port;       // nullopt when absent or the scheme's default
    std::vector<std::string> path;      // segments, when the path is not opaque
    std::optional<std::string> opaque_path;
    std::optional<std::string> query;   // without '?'
    std::optional<std::string> fragment;  // without '#'

    bool is_special() const;
    bool has_credentials() const { return !username.empty() || !password.empty(); }
    // The host names this machine: "localhost", "127.0.0.1" or "[::1]".
    bool is_loopback() const { return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]"); }
    // The serialised URL (href).
    std::string href() const;
    // The serialised path (pathname).
    std::string pathname() const;
    // Replaces the path as the standard's pathname setter does (no effect on an opaque path).
    void set_pathname(std::string_view input);
};

// Parses an absolute URL; nullopt when the standard's parser answers failure.
std::optional<Url> parse(std::string_view input);

// The application/x-www-form-urlencoded parser: name and value pairs in order, '+' read as a
// space, percent-decoded, invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace corvane::url
