/*
 * Loads and saves the account document, which is split between auth.json and the credential store.
 * A load reads the file and then fills in each secret by its account name, leaving out a section
 * whose secret cannot be found. A save stores secrets first, writes the file next and removes
 * secrets no longer needed last. The plain load and save take the document lock themselves, while
 * the _locked variants expect the caller to hold it, so that a load-change-save stays one unit.
 * Expiry checks and the cache key are derived from the loaded tokens.
 */
#include "cloud/account.h"

#include <cerrno>
#include <ctime>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "cloud/installation_id.h"
#include "cloud/records.h"
#include "lib/fs.h"
#include "lib/json.h"
#include "lib/rfc3339.h"
#include "lib/strict_json.h"
#include "platform/credentials.h"
#include "storage/storage.h"

namespace stdfs = std::filesystem;

namespace corvane::cloud {

namespace {

// Not recursive: a thread that holds it must use the _locked variants, because load_auth and
// save_auth would lock it a second time.
std::mutex g_document_mutex;
std::mutex g_clock_mutex;
std::function<std::chrono::system_clock::time_point()> g_clock;
std::function<std::chrono::steady_clock::time_point()> g_steady_clock;

std::chrono::system_clock::time_point now() {
    std::lock_guard lock(g_clock_mutex);
    // A replacement clock is called with g_clock_mutex held, so it must not call system_now or
    // steady_now itself.
    return g_clock ? g_clock() : std::chrono::system_clock::now();
}

platform::CredentialKey item(const char* account) { return {k_account_service, account}; }

Error invalid(const std::string& detail) { return Error("Invalid auth.json: " + detail); }

// A record member that must be a JSON string.
Result<std::string> text_member(const FreeJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return invalid(std::string("missing field `") + key + "`");
    if (!it->is_string()) return invalid("invalid type: " + strict_json::describe(*it) + ", expected a string");
    return it->get<std::string>();
}

Result<std::optional<std::string>> optional_member(const FreeJson& object, const char* key) {
    auto it = object.find(key);
    // An absent member and an explicit null both mean none. Any other value that is not a string
    // is an error, so a malformed member is not mistaken for a missing one.
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return invalid("invalid type: " + strict_json::describe(*it) + ", expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

// The flag tells load_auth_locked that the file's text still held secrets, which then have to move
// to the credential store.
struct ParsedDocument {
    AuthDocument document;
    bool had_clear_secrets = false;
};

// Reads the stored form (or an earlier version's form with secrets in clear) and completes the
// secrets from the credential store.
Result<ParsedDocument> parse_document(const std::string& text) {
    auto parsed = strict_json::parse(text);
    if (!parsed) return invalid(parsed.error_text());
    const FreeJson& root = parsed.value();
    if (!root.is_object())
        return invalid("invalid type: " + strict_json::describe(root) + ", expected struct AuthDocument at line 1 column 1");
    ParsedDocument out;
    auto& store = platform::process_credentials();
    if (auto id = TRY(optional_member(root, "deviceId"))) out.document.device_id = *id;

    if (auto t = root.find("tokens"); t != root.end() && !t->is_null()) {
        if (!t->is_object()) return invalid("invalid type: " + strict_json::describe(*t) + ", expected struct Tokens");
        Tokens tokens;
        tokens.device_id = TRY(text_member(*t, "deviceId"));
        tokens.access_token_expires_at = TRY(text_member(*t, "accessTokenExpiresAt"));
        tokens.refresh_token_expires_at = TRY(text_member(*t, "refreshTokenExpiresAt"));
        auto access = TRY(optional_member(*t, "accessToken"));
        auto refresh = TRY(optional_member(*t, "refreshToken"));
        // The tokens are kept only when both secrets are at hand. Any lookup status but Found for
        // one of them leaves the document without tokens, as if signed out, instead of failing the
        // load.
        bool complete = true;
        // Takes both tokens through the same steps: a value in the file's text wins, and the store
        // is asked only when there is none.
        for (auto [clear, target, account] : {std::tuple{&access, &tokens.access_token, "accessToken"},
                                              std::tuple{&refresh, &tokens.refresh_token, "refreshToken"}}) {
            if (*clear) {
                *target = SecretBytes(**clear);
                wipe_string(**clear);
                out.had_clear_secrets = true;
            } else {
                auto found = store.get(item(account));
                if (found.status == platform::LookupStatus::Found)
                    *target = std::move(found.secret);
                else
                    complete = false;
            }
        }
        if (complete) out.document.tokens = std::move(tokens);
    }

    if (auto p = root.find("pending"); p != root.end() && !p->is_null()) {
        if (!p->is_object())
            return invalid("invalid type: " + strict_json::describe(*p) + ", expected struct PendingAuthorization");
        PendingAuthorization pending;
        pending.request_id = TRY(text_member(*p, "requestId"));
        pending.state = TRY(text_member(*p, "state"));
        auto verifier = TRY(optional_member(*p, "verifier"));
        bool complete = true;
        if (verifier) {
            pending.verifier = SecretBytes(*verifier);
            wipe_string(*verifier);
            out.had_clear_secrets = true;
        } else {
            auto found = store.get(item("verifier"));
            if (found.status == platform::LookupStatus::Found)
                pending.verifier = std::move(found.secret);
            else
                complete = false;
        }
        // Without its verifier the sign-in under way is left out, while the tokens read above are
        // kept.
        if (complete) out.document.pending = std::move(pending);
    }
    return out;
}

// Leaves out the access token, the refresh token and the verifier, so these never reach the file.
// A section that is not set is written as null, which parse_document reads as none.
std::string stored_form(const AuthDocument& d) {
    Json root = Json::object();
    root["deviceId"] = d.device_id;
    if (d.tokens) {
        Json t = Json::object();
        t["deviceId"] = d.tokens->device_id;
        t["accessTokenExpiresAt"] = d.tokens->access_token_expires_at;
        t["refreshTokenExpiresAt"] = d.tokens->refresh_token_expires_at;
        root["tokens"] = t;
    } else {
        root["tokens"] = nullptr;
    }
    if (d.pending) {
        Json p = Json::object();
        p["requestId"] = d.pending->request_id;
        p["state"] = d.pending->state;
        root["pending"] = p;
    } else {
        root["pending"] = nullptr;
    }
    return dump_pretty(root) + "\n";
}

// Stores only what the document holds and removes nothing. It stops at the first failure, so a
// failed second put leaves the first secret already replaced.
Result<void> put_secrets(const AuthDocument& d) {
    auto& store = platform::process_credentials();
    if (d.tokens) {
        TRY(store.put(item("accessToken"), d.tokens->access_token));
        TRY(store.put(item("refreshToken"), d.tokens->refresh_token));
    }
    if (d.pending) TRY(store.put(item("verifier"), d.pending->verifier));
    return {};
}


}  // namespace

std::chrono::system_clock::time_point system_now() { return now(); }

std::chrono::steady_clock::time_point steady_now() {
    std::lock_guard lock(g_clock_mutex);
    return g_steady_clock ? g_steady_clock() : std::chrono::steady_clock::now();
}

#ifdef CORVANE_TEST_HOOKS
void set_steady_clock_for_test(std::function<std::chrono::steady_clock::time_point()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_steady_clock = std::move(clock);
}

void set_clock_for_test(std::function<std::chrono::system_clock::time_point()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}
#endif

Result<stdfs::path> auth_path() { return TRY(storage::app_home()) / "auth.json"; }

// The lock lasts as long as the returned object, so the caller must keep it in a variable; a
// discarded result unlocks at once.
std::unique_lock<std::mutex> lock_document() { return std::unique_lock(g_document_mutex); }

Result<AuthDocument> load_auth_locked() {
    stdfs::path path = TRY(auth_path());
    struct stat st;
    // Before the first save there is no file, and the answer is an empty document, not an error.
    if (::stat(path.c_str(), &st) != 0) return AuthDocument{};
    std::string text = TRY(fs::read_file(path));
    ParsedDocument parsed = TRY(parse_document(text));
    wipe_string(text);
    // The secrets must be in the store before the file is rewritten without them. If the put
    // fails, the file is left as it was, since it may hold the only copy.
    if (parsed.had_clear_secrets) {
        // Best effort: the values read are used even when the move fails.
        if (put_secrets(parsed.document).ok()) (void)storage::write_private(path, stored_form(parsed.document));
    }
    return std::move(parsed.document);
}

Result<void> save_auth_locked(const AuthDocument& d) {
    // Comes before the write so that the new file never names tokens whose secrets could not be
    // stored; a failed put leaves the file untouched.
    TRY(put_secrets(d));
    std::string text = stored_form(d);
    stdfs::path path = TRY(auth_path());
    TRY(storage::write_private(path, text));
    auto& store = platform::process_credentials();
    // Removal waits until the file no longer names the section. If the write fails, the old file
    // still finds its secrets in the store.
    if (!d.tokens) {
        TRY(store.remove(item("accessToken")));
        TRY(store.remove(item("refreshToken")));
    }
    if (!d.pending) TRY(store.remove(item("verifier")));
    return {};
}

Result<AuthDocument> load_auth() {
    auto lock = lock_document();
    return load_auth_locked();
}

Result<void> save_auth(const AuthDocument& document) {
    auto lock = lock_document();
    return save_auth_locked(document);
}

std::optional<Instant> parse_rfc3339(const std::string& t) {
    auto d = rfc3339::parse(t);
    if (!d) return std::nullopt;
    long long nanos = 0;
    // Always takes nine digits, filling up with zeros and ignoring further ones: a fraction of 25
    // becomes 250000000 nanoseconds, which the last line turns into 250000 microseconds.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < d->fraction.size() ? d->fraction[i] - '0' : 0);
    // Seconds ahead of UTC, subtracted below: +02:00 gives 7200, so 12:00 becomes 10:00 UTC, and
    // -05:30 gives -19800, so 12:00 becomes 17:30 UTC.
    const long offset = (d->offset_hours * 3600L + d->offset_minutes * 60L) * (d->offset_sign == '-' ? -1 : 1);
    std::tm tm{};
    tm.tm_year = d->year - 1900;
    tm.tm_mon = d->month - 1;
    tm.tm_mday = d->day;
    tm.tm_hour = d->hour;
    tm.tm_min = d->minute;
    tm.tm_sec = d->second;
    // timegm reads the fields as UTC; mktime would apply the machine's time zone and shift every
    // result.
    const auto seconds = static_cast<int64_t>(::timegm(&tm)) - offset;
    // The year 9999 is about 2.5e11 seconds, or 2.5e17 microseconds, which fits in 64 bits; as
    // nanoseconds it would not.
    return Instant(std::chrono::microseconds(seconds * 1000000 + nanos / 1000));
}

// Goes by the refresh token's expiry, so an expired access token alone still counts as signed in.
// A failed load, absent tokens, an unreadable time and an expiry equal to the present moment all
// answer false.
bool is_authenticated() {
    auto doc = load_auth();
    if (!doc || !doc->tokens) return false;
    auto expiry = parse_rfc3339(doc->tokens->refresh_token_expires_at);
    return expiry && *expiry > std::chrono::time_point_cast<std::chrono::microseconds>(now());
}

// Compares and clears under one lock, so a session that another thread has saved in the meantime
// is kept. In that case the cache is left alone too.
Result<void> clear_tokens_if_current(const SecretBytes& refresh_token) {
    {
        auto lock = lock_document();
        AuthDocument doc = TRY(load_auth_locked());
        if (!doc.tokens || !(doc.tokens->refresh_token == refresh_token)) return {};
        doc.tokens.reset();
        TRY(save_auth_locked(doc));
    }
    // Runs after the block above has saved the document and released its lock, so the cache is
    // emptied without holding it. A failed save returns earlier and leaves the cache as it was.
    invalidate_agent_runtime_cache();
    return {};
}

Result<std::string> load_or_create_device_id() {
    // Fetched before the document lock is taken. This id is the authority: a differing one in the
    // document is overwritten, and an equal one saves a write.
    std::string id = TRY(installation::load_or_create_id());
    auto lock = lock_document();
    AuthDocument doc = TRY(load_auth_locked());
    if (doc.device_id == id) return id;
    doc.device_id = id;
    TRY(save_auth_locked(doc));
    return id;
}

// Identifies a session by its access token without keeping the token in the key; a new access
// token gives a new key, so entries cached under the old one no longer match.
std::string auth_cache_key(const Tokens& tokens) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(tokens.access_token.data(), tokens.access_token.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned int i = 0;
    // Turns three bytes into four characters of six bits each. For the 32 bytes of SHA-256 it runs
    // ten times, giving 40 characters and stopping at i = 30.
    for (; i + 2 < length; i += 3) {
        unsigned v = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // The two bytes left over fill 16 bits, so three characters carry them, the last with two zero
    // bits at its end. That makes 43 characters, with no padding added.
    if (length - i == 2) {
        unsigned v = (digest[i] << 16) | (digest[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    } else if (length - i == 1) {
        unsigned v = digest[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    }
    return out;
}

}  // namespace corvane::cloud
