/*
 * Turns a request path into a complete answer for the page. answer_page_request finds an entry in
 * the compiled-in table, unpacks it into memory and gives it a content type; the start page also
 * gets the security policy. The table is searched linearly and the entry unpacked afresh for each
 * request, with nothing cached, so calls share no changing state.
 */
#include "assets.h"

#include <brotli/decode.h>

#include "app_config.h"

namespace corvane::shell {

namespace {
constexpr std::string_view k_start_page = "/index.html";
}

const EmbeddedAsset* find_asset(std::string_view path) {
    for (std::size_t i = 0; i < k_embedded_asset_count; ++i)
        if (path == k_embedded_assets[i].path) return &k_embedded_assets[i];
    return nullptr;
}

Result<std::string> decompress(const EmbeddedAsset& asset) {
    std::string out(asset.original_size, '\0');
    std::size_t size = out.size();
    // size goes in as the room in out and comes back as the bytes written. A stream longer than
    // original_size fails for lack of room; a shorter one decodes successfully, and the size
    // comparison catches it.
    if (BrotliDecoderDecompress(asset.size, asset.data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != asset.original_size)
        return Error(std::string("The embedded asset ") + asset.path + " is damaged");
    return out;
}

std::string content_type_for(std::string_view path) {
    struct Kind {
        std::string_view extension, type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html"},   {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"},     {".svg", "image/svg+xml"},  {".png", "image/png"},
        {".json", "application/json"}, {".woff2", "font/woff2"}, {".ico", "image/x-icon"},
    };
    for (const auto& kind : kinds)
        if (path.size() >= kind.extension.size() && path.ends_with(kind.extension)) return std::string(kind.type);
    return "application/octet-stream";
}

std::string content_security_policy() {
    std::string policy = "default-src 'self'; connect-src 'self' ";
    policy += config::k_ipc_scheme;
    policy += ' ';
    policy += config::k_ipc_origin;
    policy += ' ';
    policy += build_info::k_cloud_url;
    policy += ' ';
    policy += config::k_dev_origin;
    policy += "; img-src 'self' ";
    policy += config::k_file_asset_scheme;
    policy += ' ';
    policy += config::k_file_asset_origin;
    policy += " data:; style-src 'self' 'unsafe-inline'";
    return policy;
}

Result<PageAnswer> answer_page_request(std::string_view path) {
    const EmbeddedAsset* asset = path == "/" ? nullptr : find_asset(path);
    if (!asset) asset = find_asset(k_start_page);
    if (!asset) return Error("The embedded page has no start page");
    PageAnswer answer;
    // The answering asset's path, not the requested one, decides type and policy: "/settings"
    // without an asset becomes "/index.html", hence text/html with the policy.
    answer.path = asset->path;
    answer.content_type = content_type_for(answer.path);
    answer.body = TRY(decompress(*asset));
    if (answer.path == k_start_page) answer.security_policy = content_security_policy();
    return answer;
}

}  // namespace corvane::shell
