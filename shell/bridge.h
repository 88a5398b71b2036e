#pragma once
// The page bridge: the messages the page posts through window.__CORVANE__, checked and answered
// with an envelope, and the listener registry for events. Main thread only, except where noted.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "lib/json.h"
#include "lib/result.h"

namespace corvane::shell {

// The shell around the bridge.
class BridgeHost {
public:
    virtual ~BridgeHost() = default;
    virtual App& app() = 0;
    // The URLs of the application's schemes the process was started with, or none.
    virtual std::optional<std::vector<std::string>> opened_urls() = 0;
    // Opens an already-checked URL with the desktop's default application.
    virtual Result<void> open_url(const std::string& url) = 0;
};

// The event a later opening of one of the application's URL schemes sends to the page.
inline constexpr std::string_view k_open_url_event = "shell://open-url";

// The one shell operation names the page may call.
bool shell_operation_allowed(std::string_view name);
std::string operation_refused(std::string_view name);
// mailto:, tel:, and http(s) web addresses; nothing else.
bool url_may_be_opened(std::string_view url);
inline constexpr std::string_view k_url_refused = "Opening this URL is not allowed";

// Arguments that are URLs of the application's schemes, in order.
std::vector<std::string> scheme_urls(const std::vector<std::string>& args);

// The ordered language list of the environment (LANGUAGE, then LC_ALL, LC_MESSAGES or LANG) as
// language tags: "de_CH.UTF-8" -> "de-CH"; "C" and "POSIX" are left out.
std::vector<std::string> system_languages(const std::function<const char*(const char*)>& getenv_fn);

// The user script that defines window.__CORVANE__; `receiver` is the name of the function the
// shell calls with (event, payload-json) to deliver an event.
std::string bridge_user_script(std::string_view version, const std::vector<std::string>& languages);
inline constexpr std::string_view k_receiver = "__corvane_receive__";
// The name of the script message handler (with reply).
inline constexpr std::string_view k_message_handler = "corvane";

std::string envelope_ok(const std::string& value_json);
std::string envelope_error(const std::string& text);

// Answers too large to cross the message reply quickly (making the page's string of a 10 MB reply
// and handing it over costs a second): the reply carries {"large": path} instead, and the page
// fetches the envelope from the page scheme at that path, once. Main thread only.
class LargeAnswers {
public:
    static constexpr std::size_t k_threshold = 1 << 20;
    static constexpr std::string_view k_prefix = "/answer/";
    // Unfetched answers are dropped after this long (the page was reloaded or gave up).
    static constexpr std::chrono::seconds k_keep{60};

    static bool is_large(const std::string& envelope) { return envelope.size() >= k_threshold; }
    // Keeps the envelope and answers the small reply that points at it.
    std::string hold(std::string envelope, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // The envelope held at `path`, handed over once.
    std::optional<std::string> take(std::string_view path);
    void clear() { m_held.clear(); }

private:
    struct Held {
        std::string envelope;
        std::chrono::steady_clock::time_point since;
    };
    std::map<std::string, Held, std::less<>> m_held;
};

class Bridge {
public:
    explicit Bridge(BridgeHost& host) : m_host(host) {}

    // Any thread may receive the envelope; it is given exactly once.
    using Reply = std::function<void(std::string envelope)>;

    // Main thread. Handles one message {kind: "invoke" | "call", name, args}.
    void handle(Json message, Reply reply);
    // Main thread. The same for the message's JSON text, read with the nesting limit: a deeper
    // message is refused before anything copies it.
    void handle_text(std::string_view text, Reply reply);

    bool has_listener(const std::string& event) const;
    // The page was loaded anew: its listeners are gone.
    void reset_listeners();

private:
    Result<Json> call_operation(const std::string& name, const Json& args);
    BridgeHost& m_host;
    std::map<std::string, std::set<long long>> m_listeners;
    long long m_next_listener = 1;
};

}  // namespace corvane::shell
