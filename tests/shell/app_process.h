#pragma once
// The real application under test: a private X display (Xvfb) and session bus per test process,
// private XDG and home directories per application instance, and the app driven through its
// --test-stdin hook.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace corvane::test {

// Xvfb on a display number it picks itself, and a session bus with a Secret Service on it (the
// keyring rig's unlocked gnome-keyring); all end with the process. Apps keep their secrets there,
// each bound to its own home.
class Desktop {
public:
    static Desktop& get();
    const std::string& display() const { return m_xvfb->display(); }
    const std::string& bus() const { return m_bus; }
    void stop();

private:
    Desktop();
    ~Desktop();
    std::unique_ptr<Xvfb> m_xvfb;
    // The keyring rig, holding its bus and keyring until its input ends.
    std::unique_ptr<ChildProcess> m_session;
    std::string m_bus;
};

// The directories one application instance sees as its user's.
class AppHome {
public:
    AppHome();
    std::filesystem::path root() const { return m_root.path(); }
    std::filesystem::path corvane_home() const { return m_root / "home/.corvane"; }
    std::filesystem::path data_home() const { return m_root / "data"; }
    std::filesystem::path config_home() const { return m_root / "config"; }
    // The environment of an instance: nothing of the caller's leaks in.
    std::vector<std::string> env(bool with_display = true) const;

private:
    TempDir m_root;
};

struct ToolResult {
    int status = -1;
    std::string out;
};
// Runs a program on the test display and answers its status and standard output; `env` replaces
// the default environment (for example with an AppHome's).
ToolResult run_tool(const std::vector<std::string>& argv, std::optional<std::vector<std::string>> env = std::nullopt);

// A program on the test display (output discarded) for as long as the object lives.
class BackgroundTool {
public:
    explicit BackgroundTool(const std::vector<std::string>& argv);

private:
    ChildProcess m_process;
};

// A page body answering the id of the last capture once no capture runs (0 when none ran). The
// page may start a capture of its own at launch, which shows the window: it gives it a moment to
// appear, then waits for it to end.
std::string settled_capture_script();

// A page body that waits (bounded) until an expression holds and answers whether it did.
std::string until(const std::string& condition);

// A page body that waits (bounded) until capture `id` has started and answers whether it did.
std::string capture_started(long id);

// Waits (bounded) until the screen's area `crop` (an X geometry, "WxH+X+Y") shows more than a few
// colours, as a painted page does and a blank one does not; the last shot is kept at `shot`.
// Answers the colours it last counted.
int wait_painted(const std::string& crop, const std::filesystem::path& shot);

// Whether the app's window `id` is mapped, and a bounded wait for that to become `visible`.
bool window_visible(const std::string& id);
bool wait_visible(const std::string& id, bool visible);

// Sends what a window manager sends when the user closes window `id`; false without a display.
bool request_close(const std::string& id);

class AppProcess {
public:
    // `extra_env` entries ("NAME=value") are added to the instance's environment.
    AppProcess(const AppHome& home, std::vector<std::string> args = {}, bool with_display = true,
               std::vector<std::string> extra_env = {});
    AppProcess(const AppProcess&) = delete;

    // Sends a body to run in the page without waiting for its outcome; answers its id.
    Json send(const std::string& body);
    // Runs an async function body in the page; answers {"ok": true, "value": V} or {"ok": false, "error": E}.
    Json eval(const std::string& body, std::chrono::seconds timeout = std::chrono::seconds(60));
    // Sends a line of the shell's own test hooks (fields besides "id") and waits for its answer.
    Json hook(Json fields, std::chrono::seconds timeout = std::chrono::seconds(60));
    // The value of a body that must succeed (fails the test otherwise).
    Json value(const std::string& body);
    // Returns once the main thread has finished what it was running when called, and every event
    // emitted by then has reached the page: two scripts through the main thread's queue, the second
    // queued behind whatever the first one waited behind had posted.
    void settle();
    // Waits for the exit status (-1 when it does not end in time; it is then killed).
    int wait_exit(std::chrono::seconds timeout = std::chrono::seconds(30));
    void signal(int number);
    std::string stderr_text();
    pid_t pid() const { return m_child.pid(); }
    // The X window id of the window "main" (waits for it to exist).
    std::string window_id();

private:
    Json wait_answer(const Json& id, std::chrono::seconds timeout, const std::string& what);
    void write_line(const std::string& line);
    ChildProcess m_child;
    long m_next_id = 1;
};

// Collects the app's capture, new-task and open-settings events in the page:
// window.seen[name] = [payload, ...].
void record_events(AppProcess& app);
// A page expression: the payloads of `event` recorded so far.
std::string events_seen(const char* event);

}  // namespace corvane::test
