/*
 * Answers the page's messages. Text is parsed, checked for shape and routed by kind: "invoke" goes
 * to the core's dispatcher, which answers through a callback, while "call" runs a shell operation
 * and replies before handle returns. Both end in a JSON envelope that the script from
 * bridge_user_script unpacks in the page. Listener ids are kept on both sides: here to know
 * whether an event has a listener, in the page to find the callback. Envelopes held by
 * LargeAnswers wait under a random path until fetched.
 */
#include "bridge.h"

#include <algorithm>
#include <array>

#include "app/dispatcher.h"
#include "app_config.h"
#include "lib/random.h"
#include "lib/strict_json.h"

namespace corvane::shell {

namespace {

// handle checks this list before call_operation runs, so a new operation needs both an entry here
// and a branch there.
constexpr std::array<std::string_view, 5> k_page_operations = {"app_version", "listen", "unlisten", "opened_urls",
                                                               "open_url"};

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The scheme of an absolute URL, lower-cased, or nothing when the text has none.
std::optional<std::string> url_scheme(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        // The first character must be a letter: "a1:x" has the scheme "a1", "1a:x" has none. A
        // slash before the colon also means no scheme.
        bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
    }
    return lower(url.substr(0, colon));
}

Error invalid_args(std::string_view operation, std::string_view key) {
    return Error("invalid args `" + std::string(key) + "` for shell operation " + std::string(operation));
}

}  // namespace

bool shell_operation_allowed(std::string_view name) {
    return std::find(k_page_operations.begin(), k_page_operations.end(), name) != k_page_operations.end();
}

std::string operation_refused(std::string_view name) {
    return "Shell operation " + std::string(name) + " is not allowed";
}

bool url_may_be_opened(std::string_view url) {
    // Control characters, DEL and spaces are refused anywhere in the URL. Bytes from 0x80 up pass,
    // since c is unsigned.
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f || c == ' ') return false;
    auto scheme = url_scheme(url);
    if (!scheme) return false;
    // Lower-casing keeps the length, so the scheme's size plus one skips exactly the scheme and
    // its colon.
    std::string_view rest = url.substr(scheme->size() + 1);
    if (*scheme == "mailto" || *scheme == "tel") return !rest.empty();
    if (*scheme == "http" || *scheme == "https")
        return rest.size() > 2 && rest.starts_with("//") && rest[2] != '/';
    return false;
}

std::vector<std::string> scheme_urls(const std::vector<std::string>& args) {
    std::vector<std::string> urls;
    for (const auto& arg : args) {
        auto scheme = url_scheme(arg);
        if (!scheme) continue;
        // The comparison uses the lower-cased scheme, but the argument is passed on as it was
        // written.
        if (std::find(config::k_url_schemes.begin(), config::k_url_schemes.end(), *scheme) != config::k_url_schemes.end())
            urls.push_back(arg);
    }
    return urls;
}

std::vector<std::string> system_languages(const std::function<const char*(const char*)>& getenv_fn) {
    std::vector<std::string> raw;
    auto split_into = [&](const char* value) {
        if (!value) return;
        std::string_view text(value);
        while (!text.empty()) {
            auto colon = text.find(':');
            // Without a colon the count is npos, which takes the rest of the text. Empty pieces,
            // as in "de::en", are dropped further down.
            raw.emplace_back(text.substr(0, colon));
            if (colon == std::string_view::npos) break;
            text.remove_prefix(colon + 1);
        }
    };
    split_into(getenv_fn("LANGUAGE"));
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = getenv_fn(name);
        // A variable that is set but empty counts as unset, so the next one is tried; the first
        // with a value ends the search.
        if (value && *value) {
            raw.emplace_back(value);
            break;
        }
    }
    std::vector<std::string> tags;
    for (std::string entry : raw) {
        // Cuts the encoding and modifier before the comparison, so "C.UTF-8" is recognised as "C"
        // and "ca_ES@valencia" becomes "ca-ES".
        entry = entry.substr(0, entry.find_first_of(".@"));
        if (entry.empty() || entry == "C" || entry == "POSIX") continue;
        std::replace(entry.begin(), entry.end(), '_', '-');
        bool valid = std::all_of(entry.begin(), entry.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
        // A repeated tag keeps its first place: LANGUAGE "de_CH:de" with LANG "de_CH.UTF-8" gives
        // "de-CH", "de".
        if (valid && std::find(tags.begin(), tags.end(), entry) == tags.end()) tags.push_back(entry);
    }
    return tags;
}

// value_json is spliced in as it stands and must already be valid JSON; envelope_error takes plain
// text and quotes it itself.
std::string envelope_ok(const std::string& value_json) { return "{\"ok\":true,\"value\":" + value_json + "}"; }
std::string envelope_error(const std::string& text) { return "{\"ok\":false,\"error\":" + dump(Json(text)) + "}"; }

std::string LargeAnswers::hold(std::string envelope, std::chrono::steady_clock::time_point now) {
    // Expiry runs here, when another answer is held, and not on a timer; take does not look at the
    // age.
    std::erase_if(m_held, [&](const auto& entry) { return now - entry.second.since > k_keep; });
    std::string path = std::string(k_prefix) + random_alnum(32);
    m_held.emplace(path, Held{std::move(envelope), now});
    return "{\"large\":" + dump(Json(path)) + "}";
}

std::optional<std::string> LargeAnswers::take(std::string_view path) {
    auto it = m_held.find(path);
    if (it == m_held.end()) return std::nullopt;
    // The text is moved out before the erase destroys its entry; a second take of the same path
    // finds nothing.
    std::string envelope = std::move(it->second.envelope);
    m_held.erase(it);
    return envelope;
}

std::string bridge_user_script(std::string_view version, const std::vector<std::string>& languages) {
    Json langs = Json::array();
    for (const auto& l : languages) langs.push_back(l);
    // dump() escapes everything that is not valid inside a JavaScript string literal.
    std::string script = "(() => {\n  const VERSION = " + dump(Json(std::string(version))) + ";\n  const LANGUAGES = " +
                         dump(langs) + ";\n  const RECEIVER = " + dump(Json(std::string(k_receiver))) +
                         ";\n  const HANDLER = " + dump(Json(std::string(k_message_handler))) + ";\n";
    // A second run in the same document returns early and leaves the first bridge in place.
    // unlisten drops the callback before it posts, so delivery stops at once. receive walks a copy
    // of the callbacks, so one may unlisten during delivery, and catches each exception so that
    // the others still run.
    script += R"JS(
  if (window.__CORVANE__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[HANDLER];
  const post = async (kind, name, args) => {
    if (!handler) throw "The Corvane bridge is not available";
    // Both ways as JSON text: one string crosses between the processes far faster than a large value.
    const message = JSON.stringify({ kind, name: String(name), args: args === undefined ? {} : args });
    const answer = await handler.postMessage(message);
    let envelope;
    try {
      envelope = typeof answer === "string" ? JSON.parse(answer) : answer;
      // A large answer waits at the page's own origin, read once.
      if (envelope && typeof envelope.large === "string") {
        const response = await fetch(envelope.large, { cache: "no-store" });
        envelope = response.ok ? await response.json() : undefined;
      }
    } catch {
      envelope = undefined;
    }
    if (envelope && envelope.ok === true) return envelope.value;
    throw envelope && typeof envelope.error === "string" ? envelope.error : "Invalid answer from the shell";
  };
  const listeners = new Map();
  const bridge = {
    invoke: (command, args) => post("invoke", command, args),
    call: (operation, args) => post("call", operation, args),
    listen: async (event, callback) => {
      const id = await post("call", "listen", { event, target: "any" });
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, callback);
      return id;
    },
    unlisten: async (event, id) => {
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
      await post("call", "unlisten", { event, id });
    },
    version: VERSION,
    languages: Object.freeze(LANGUAGES.slice()),
  };
  const receive = (event, payloadJson) => {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    const payload = JSON.parse(payloadJson);
    for (const callback of Array.from(forEvent.values())) {
      try {
        callback(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };
  Object.defineProperty(window, "__CORVANE__", { value: Object.freeze(bridge), enumerable: false });
  Object.defineProperty(window, RECEIVER, { value: receive, enumerable: false });
})();
)JS";
    return script;
}

void Bridge::handle_text(std::string_view text, Reply reply) {
    auto message = strict_json::parse_ordered(text);
    if (!message) {
        reply(envelope_error("Invalid message from the page: " + message.error_text()));
        return;
    }
    handle(std::move(message.value()), std::move(reply));
}

void Bridge::handle(Json message, Reply reply) {
    // The object test comes first because the key lookups after it need an object.
    if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string() ||
        !message.contains("name") || !message["name"].is_string()) {
        reply(envelope_error("Invalid message from the page"));
        return;
    }
    std::string kind = message["kind"].get<std::string>();
    std::string name = message["name"].get<std::string>();
    // Missing or null args become an empty object. Other values pass through: a command receives
    // them as they are, while call_operation refuses a non-object where it needs arguments.
    Json args = message.contains("args") && !message["args"].is_null() ? std::move(message["args"]) : Json::object();
    if (kind == "invoke") {
        Request request;
        request.command = name;
        request.payload = std::move(args);
        // Both the callback and the not-found branch need the reply, so they share it. Replying
        // exactly once relies on dispatch_command not calling the callback when it returns false.
        auto shared = std::make_shared<Reply>(std::move(reply));
        // A failed answer's json is already JSON, so it is spliced in without envelope_error,
        // which would quote it again. The page passes on the error when it is a JSON string.
        bool found = dispatch_command(m_host.app(), std::move(request), [shared](Answer answer) {
            (*shared)(answer.ok ? envelope_ok(answer.json) : "{\"ok\":false,\"error\":" + answer.json + "}");
        });
        if (!found) (*shared)(envelope_error(command_not_found(name)));
        return;
    }
    if (kind != "call") {
        reply(envelope_error("Invalid message from the page"));
        return;
    }
    if (!shell_operation_allowed(name)) {
        reply(envelope_error(operation_refused(name)));
        return;
    }
    Result<Json> result = call_operation(name, args);
    reply(result ? envelope_ok(dump(result.value())) : envelope_error(result.error_text()));
}

Result<Json> Bridge::call_operation(const std::string& name, const Json& args) {
    if (name == "app_version") return Json(std::string(config::k_version));
    // Null tells the page that the host has no list, as distinct from an empty array.
    if (name == "opened_urls") {
        auto urls = m_host.opened_urls();
        if (!urls) return Json(nullptr);
        Json list = Json::array();
        for (const auto& url : *urls) list.push_back(url);
        return list;
    }
    // The operations above ignore their arguments, so this check applies from here on.
    if (!args.is_object()) return invalid_args(name, "args");
    if (name == "listen") {
        if (!args.contains("event") || !args["event"].is_string()) return invalid_args(name, "event");
        if (args.contains("target") && args["target"] != "any") return invalid_args(name, "target");
        // Ids start at 1 and keep counting across reset_listeners, so an id from before a reload
        // never names a listener of the new page.
        long long id = m_next_listener++;
        m_listeners[args["event"].get<std::string>()].insert(id);
        return Json(id);
    }
    if (name == "unlisten") {
        if (!args.contains("event") || !args["event"].is_string()) return invalid_args(name, "event");
        if (!args.contains("id") || !args["id"].is_number_integer()) return invalid_args(name, "id");
        auto it = m_listeners.find(args["event"].get<std::string>());
        // An unknown event or id is no error: the page still gets null, so unlistening twice is
        // harmless.
        if (it != m_listeners.end()) {
            it->second.erase(args["id"].get<long long>());
            // has_listener looks just for the event's key, so an empty set left behind would still
            // count as a listener.
            if (it->second.empty()) m_listeners.erase(it);
        }
        return Json(nullptr);
    }
    if (name == "open_url") {
        if (!args.contains("url") || !args["url"].is_string()) return invalid_args(name, "url");
        std::string url = args["url"].get<std::string>();
        // The host expects a checked URL, so the test must stay ahead of open_url.
        if (!url_may_be_opened(url)) return Error(std::string(k_url_refused));
        TRY(m_host.open_url(url));
        return Json(nullptr);
    }
    return Error(operation_refused(name));
}

bool Bridge::has_listener(const std::string& event) const { return m_listeners.count(event) > 0; }

void Bridge::reset_listeners() { m_listeners.clear(); }

}  // namespace corvane::shell
