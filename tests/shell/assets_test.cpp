/*
 * Compares the assets embedded in the program with the page files on disk, then checks how page
 * requests are answered from them. The directory behind CORVANE_PAGE_DIR is the reference: its
 * files give the expected keys, and their bytes the expected content after decompression. Request
 * tests build on the same lookup, so a path must lead to the right asset, content type and
 * security policy together.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "assets.h"
#include "corvane/build_info.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::shell;

namespace {

// Builds keys in the form the asset table uses: the path relative to the page directory, with
// forward slashes and a leading one, so assets/a.js becomes /assets/a.js.
std::set<std::string> page_files() {
    std::set<std::string> keys;
    for (const auto& entry : fs::recursive_directory_iterator(CORVANE_PAGE_DIR))
        if (entry.is_regular_file()) keys.insert("/" + fs::relative(entry.path(), CORVANE_PAGE_DIR).generic_string());
    return keys;
}

// Finds a file whose name has a variable middle part, such as /assets/index-….js. The set is
// sorted, so the first match in name order wins; an empty string means that no file matched.
std::string first_with(std::string_view prefix, std::string_view suffix) {
    for (const auto& key : page_files())
        if (key.starts_with(prefix) && key.ends_with(suffix)) return key;
    return {};
}

}  // namespace

TEST(AssetTable, HoldsEveryPageFileCompressedAndIntact) {
    std::set<std::string> keys = page_files();
    // The loop below finds missing entries only; the equal count is what catches an entry left in
    // the table after its file has gone.
    ASSERT_EQ(k_embedded_asset_count, keys.size());
    for (const auto& key : keys) {
        const EmbeddedAsset* asset = find_asset(key);
        ASSERT_NE(asset, nullptr) << key;
        auto content = decompress(*asset);
        ASSERT_TRUE(content) << key << ": " << content.error_text();
        // The leading slash has to go before joining, because appending an absolute path would
        // replace the page directory instead of extending it.
        EXPECT_EQ(*content, test::read_file(fs::path(CORVANE_PAGE_DIR) / key.substr(1))) << key;
    }
}

TEST(AssetTable, PageHasTheFourAssetsItsStartPageNames) {
    std::string script = first_with("/assets/index-", ".js");
    std::string style = first_with("/assets/index-", ".css");
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(style.empty());
    ASSERT_NE(find_asset("/logo.svg"), nullptr);
    auto start = decompress(*find_asset("/index.html"));
    ASSERT_TRUE(start);
    // The quotes are part of the search text, so the attribute must hold exactly this path and not
    // merely begin with it.
    EXPECT_NE(start->find("src=\"" + script + "\""), std::string::npos);
    EXPECT_NE(start->find("href=\"" + style + "\""), std::string::npos);
    EXPECT_NE(start->find("<title>Corvane</title>"), std::string::npos);
    EXPECT_NE(start->find("id=\"root\""), std::string::npos);
}

TEST(AssetTable, DamagedEntryIsAnErrorNotACrash) {
    const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
    // Five bytes that do not form a valid stream, with a claimed original size of 100. The error
    // must name the asset's path.
    EmbeddedAsset damaged{"/broken.js", garbage, sizeof garbage, 100};
    auto content = decompress(damaged);
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error_text(), "The embedded asset /broken.js is damaged");

    // A valid stream whose length disagrees with the table is damaged too.
    const EmbeddedAsset& real = *find_asset("/logo.svg");
    EmbeddedAsset short_entry{real.path, real.data, real.size, real.original_size + 1};
    EXPECT_FALSE(decompress(short_entry));
}

TEST(PageScheme, SecurityPolicyHasItsFourDirectivesInOrder) {
    // The cloud address comes from the build information, so the expected text follows the build;
    // the rest must match to the character.
    EXPECT_EQ(content_security_policy(),
              "default-src 'self'; connect-src 'self' cvipc: http://ipc.localhost " + std::string(build_info::k_cloud_url) +
                  " http://localhost:3000; img-src 'self' cvasset: http://asset.localhost data:; "
                  "style-src 'self' 'unsafe-inline'");
}

TEST(PageScheme, AnswersEachPathWithItsAssetTypeAndPolicy) {
    struct Case {
        std::string path;
        std::string served;
        std::string type;
        bool policy;
    };
    std::string script = first_with("/assets/index-", ".js");
    std::string style = first_with("/assets/index-", ".css");
    // A path with no asset gets the start page, whether it is a page route such as /settings or a
    // script name that does not exist. The policy goes with the HTML answers only.
    const Case cases[] = {
        {"/", "/index.html", "text/html", true},
        {"/index.html", "/index.html", "text/html", true},
        {"/settings", "/index.html", "text/html", true},
        {"/assets/index-00000000.js", "/index.html", "text/html", true},
        {"/logo.svg", "/logo.svg", "image/svg+xml", false},
        {script, script, "text/javascript", false},
        {style, style, "text/css", false},
    };
    for (const auto& c : cases) {
        auto answer = answer_page_request(c.path);
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->path, c.served) << c.path;
        EXPECT_EQ(answer->content_type, c.type) << c.path;
        EXPECT_EQ(answer->security_policy.has_value(), c.policy) << c.path;
        if (c.policy) {
            EXPECT_EQ(*answer->security_policy, content_security_policy());
        }
        // The body must be the decompressed content, not the bytes stored in the table.
        EXPECT_EQ(answer->body, *decompress(*find_asset(c.served))) << c.path;
    }
}

TEST(PageScheme, ContentTypesByExtension) {
    // The type depends on a real extension: /js ends in the right letters but has no dot, so it
    // falls back to the general binary type.
    const std::pair<std::string, std::string> cases[] = {
        {"/a.html", "text/html"},       {"/a.js", "text/javascript"}, {"/a.css", "text/css"},
        {"/a.svg", "image/svg+xml"},    {"/a.png", "image/png"},      {"/a.woff2", "font/woff2"},
        {"/a.bin", "application/octet-stream"}, {"/js", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}
