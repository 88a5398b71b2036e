#pragma once
// The embedded page: the Brotli-compressed asset table compiled into the executable, and the
// answers of the page scheme. Safe from any thread (the table is read-only).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace corvane::shell {

struct EmbeddedAsset {
    const char* path;             // "/index.html", "/assets/index-….js"
    const unsigned char* data;    // Brotli stream
    std::size_t size;             // compressed size
    std::size_t original_size;
};

// Generated at build time (corvane-embed).
extern const EmbeddedAsset k_embedded_assets[];
extern const std::size_t k_embedded_asset_count;
// The default window icon: 32 × 32, 8-bit RGBA by rows from the top.
extern const unsigned char k_default_window_icon[32 * 32 * 4];

const EmbeddedAsset* find_asset(std::string_view path);
// The whole content of an entry.
Result<std::string> decompress(const EmbeddedAsset& asset);
// The content type served for a path, by its extension.
std::string content_type_for(std::string_view path);

// The page's security policy, sent with the start page only.
std::string content_security_policy();

struct PageAnswer {
    std::string path;  // the asset that answered
    std::string content_type;
    std::string body;
    std::optional<std::string> security_policy;
};

// The answer of the page scheme for a request path: the asset at that path, or the start page
// for "/" and every path without an asset. Fails only when an entry cannot be decompressed.
Result<PageAnswer> answer_page_request(std::string_view path);

}  // namespace corvane::shell
