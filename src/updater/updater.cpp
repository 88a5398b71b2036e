/*
 * Answers an update check or carries out an install for one set of Settings. Both entry points go
 * through find_update, which builds the address, sends the request, reads the JSON description and
 * compares versions, so an install asks the service again instead of reusing an earlier check. No
 * state is kept between calls. In an install the order is the contract: the target is fixed first,
 * the whole release is read into memory, its signature is verified, and only then do the installer
 * and the restart run.
 */
#include "updater/updater.h"

#include <sys/utsname.h>

#include "cloud/cloud.h"
#include "corvane/build_info.h"
#include "http/client.h"
#include "http/status.h"
#include "installation/installation.h"
#include "lib/strict_json.h"
#include "updater/installer.h"
#include "updater/minisign.h"
#include "updater/version.h"
#include "url/url.h"

namespace corvane::updater {

namespace {

// The signature covers the complete body, so the release is held in memory as one string and this
// limit bounds memory as well as transfer.
constexpr size_t k_max_release_bytes = 512u * 1024 * 1024;
constexpr size_t k_max_manifest_bytes = 1024 * 1024;

// Keeps the unreserved URL characters and writes each other byte as %XX, so a value cannot leave
// its path segment: "1.0+5/a" becomes "1.0%2B5%2Fa". The loop variable is unsigned because
// std::isalnum is undefined for negative values and c >> 4 has to index 0 to 15.
std::string percent_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the placeholder
    // is not expanded again. `from` must not be empty, since an empty pattern matches at every
    // position and the loop would not end.
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// Scheme "http" or "https", a host, nothing else checked: the parser's description on failure.
std::optional<std::string> url_problem(const std::string& url) {
    auto colon = url.find("://");
    if (colon == std::string::npos) return "relative URL without a base";
    std::string scheme = url.substr(0, colon);
    if (scheme != "https" && scheme != "http") return "unsupported scheme " + scheme;
    std::string rest = url.substr(colon + 3);
    std::string host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos) return "empty host";
    return std::nullopt;
}

std::vector<http::Header> installation_headers() {
    std::vector<http::Header> headers;
    // A missing id is not an error: when loading or creating it fails, the request goes out
    // without the header.
    if (auto id = installation::load_or_create_id(); id.ok())
        headers.push_back({"X-Corvane-Installation-Id", id.value()});
    return headers;
}

// The check passes 60 seconds and accepts both protocols on redirects; the download passes 15
// minutes and narrows redirects to https. The connect limit stays at 30 seconds for both.
Result<http::Client> client_for(std::chrono::milliseconds total, std::string redirect_protocols = "http,https") {
    http::ClientOptions options;
    options.redirect_protocols = std::move(redirect_protocols);
    options.total_timeout = total;
    options.connect_timeout = std::chrono::seconds(30);
    options.follow_redirects = true;
    options.max_redirects = 10;
    return http::Client::create(options);
}

Result<Release> read_release(const std::string& body) {
    auto parsed = strict_json::parse(body);
    if (!parsed || !parsed->is_object()) return Error("Update check request failed: the release description is invalid");
    const FreeJson& doc = parsed.value();
    // A field of the wrong type counts as absent. "version": 2 therefore makes the description
    // incomplete, while "notes": 5 just leaves the notes out.
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    Release release;
    auto version = text("version");
    auto url = text("url");
    auto signature = text("signature");
    if (!version || !url || !signature)
        return Error("Update check request failed: the release description is incomplete");
    release.version = *version;
    release.url = *url;
    // The service wraps the .minisig text in Base64 for JSON; it is unwrapped here because
    // verify_signature expects the text itself.
    auto decoded = base64_decode(*signature);
    if (!decoded) return Error("Update check request failed: the release signature is not Base64 (minisign)");
    release.signature = *decoded;
    release.notes = text("notes");
    release.pub_date = text("pub_date");
    // The date is optional, but one that is present must convert. check_for_update can then
    // convert it again without a given date turning into null.
    if (release.pub_date && !published_at_text(*release.pub_date))
        return Error("Update check request failed: the release date is invalid");
    return release;
}

}  // namespace

Json to_json(const DesktopUpdate& v) {
    Json j = Json::object();
    j["currentVersion"] = v.current_version;
    j["version"] = v.version;
    // Absent values are written as explicit nulls, so the object has the same four keys in each
    // answer.
    j["notes"] = v.notes ? Json(*v.notes) : Json(nullptr);
    j["publishedAt"] = v.published_at ? Json(*v.published_at) : Json(nullptr);
    return j;
}

Settings current_settings() {
    Settings s;
    s.base_url = cloud::api_base_url();
    s.current_version = build_info::k_version;
    s.public_key = build_info::k_update_public_key;
    struct utsname names {};
    s.arch = ::uname(&names) == 0 ? names.machine : "x86_64";
    return s;
}

Result<std::string> endpoint_url(const Settings& settings) {
    std::string url = settings.base_url + "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}";
    // The check runs while the placeholders are still in place, which is enough because they stand
    // in the path and it looks at scheme and host. For "linux", "x86_64" and "1.2.3" the finished
    // path ends in "/linux/x86_64/1.2.3".
    if (auto problem = url_problem(url)) return Error("Invalid Corvane update endpoint: " + *problem);
    replace_all(url, "{{target}}", percent_encode(settings.target));
    replace_all(url, "{{arch}}", percent_encode(settings.arch));
    replace_all(url, "{{current_version}}", percent_encode(settings.current_version));
    return url;
}

// Has three outcomes: an error, an empty optional when nothing newer is offered, and a release
// that is strictly newer than the current version.
Result<std::optional<Release>> find_update(const Settings& settings) {
    std::string url = TRY(endpoint_url(settings));
    http::Client client = TRY(client_for(std::chrono::seconds(60)));
    http::Request request("GET", url);
    request.headers = installation_headers();
    request.headers.push_back({"Accept", "application/json"});
    auto response = client.send(std::move(request));
    if (!response) return Error("Update check request failed: " + response.error_text());
    int status = (*response)->status();
    // 204 has to be handled before the range test: it also lies within 200 to 299, but it has no
    // body for read_release to parse.
    if (status == 204) return std::optional<Release>();
    if (status < 200 || status > 299)
        return Error("Update check request failed with status: " + http::status_text(status));
    http::BodyRead body = (*response)->read_body(k_max_manifest_bytes);
    if (body.outcome != http::BodyRead::Outcome::Complete)
        return Error("Update check request failed: " +
                     (body.outcome == http::BodyRead::Outcome::TooLarge ? std::string("the answer is too large") : body.error));
    Release release = TRY(read_release(body.body));
    auto order = compare_versions(release.version, settings.current_version);
    if (!order) return Error("Update check request failed: the release version " + release.version + " is invalid");
    // An equal or older offer counts as no update, so neither a check nor an install moves to a
    // lower version. A final 1.2.0 offered to 1.2.0-beta.1 compares as 1 and passes.
    if (*order <= 0) return std::optional<Release>();
    return std::optional<Release>(std::move(release));
}

Result<Json> check_for_update(const Settings& settings) {
    auto found = TRY(find_update(settings));
    if (!found) return Json(nullptr);
    DesktopUpdate update{settings.current_version, found->version, found->notes, std::nullopt};
    if (found->pub_date) update.published_at = published_at_text(*found->pub_date);
    return to_json(update);
}

Result<void> install_update(const Settings& settings) {
    auto found = TRY(find_update(settings));
    // Having nothing newer is an error here, whereas check_for_update reports the same case as
    // JSON null.
    if (!found) return Error("No Corvane update is currently available");
    // The target is taken before anything changes: after the exchange /proc/self/exe names the old tree.
    InstallTarget target = TRY(current_install_target());

    if (auto problem = url_problem(found->url)) return Error("Download request failed: " + *problem);
    // The signature vouches for the bytes, but a plain download would still show the release and
    // the installation id to the network: plain http only to this machine, redirects only to https.
    auto address = url::parse(found->url);
    if (!address) return Error("Download request failed: invalid download address");
    if (address->scheme != "https" && !address->is_loopback())
        return Error("Download request failed: the download address must use https");
    // Declared outside the block so that the body outlives the client that fetched it.
    std::string release;
    {
        // The connection is closed before anything is installed, so the restart cannot inherit it.
        http::Client client = TRY(client_for(std::chrono::minutes(15), "https"));
        http::Request request("GET", found->url);
        request.headers = installation_headers();
        auto response = client.send(std::move(request));
        if (!response) return Error("Download request failed: " + response.error_text());
        int status = (*response)->status();
        if (status < 200 || status > 299)
            return Error("Download request failed with status: " + http::status_text(status));
        http::BodyRead body = (*response)->read_body(k_max_release_bytes);
        if (body.outcome == http::BodyRead::Outcome::TooLarge) return Error("Download request failed: the release is too large");
        // A body that broke off is refused here with the client's own error text, before any
        // signature work.
        if (body.outcome != http::BodyRead::Outcome::Complete) return Error("Download request failed: " + body.error);
        release = std::move(body.body);
    }

    MinisignPublicKey key = TRY(parse_public_key(settings.public_key));
    // TRY leaves the function on failure, so install_release is not reached unless this check has
    // succeeded on the same bytes.
    TRY(verify_signature(key, release, found->signature));
    TRY(install_release(target, release, found->version, settings.current_version));
    return restart_into(target.executable);
}

}  // namespace corvane::updater
