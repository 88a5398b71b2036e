#pragma once
// The real application under test: a private X display (Xvfb) and session bus per test process,
// private XDG and home directories per application instance, and the app driven through its
// --test-stdin hook.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.h"
#include "support/test_support.h"

namespace corvane::test {

// Xvfb on a display number it picks itself, a session bus, and on it a Secret Service (an unlocked
// gnome-keyring of its own, kept in keyring_dir()); all end with the process. Apps keep their
// secrets there, each bound to its own home.
class Desktop {
public:
    static Desktop& get();
    const std::string& display() const { return m_display; }
    const std::string& bus() const { return m_bus; }
    const std::filesystem::path& keyring_dir() const { return m_keyring.path(); }
    void stop();

private:
    Desktop();
    pid_t m_xvfb = -1;
    pid_t m_dbus = -1;
    pid_t m_keyring_daemon = -1;
    std::string m_display;
    std::string m_bus;
    TempDir m_keyring;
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
    ~BackgroundTool();
    BackgroundTool(const BackgroundTool&) = delete;

private:
    pid_t m_pid = -1;
};

// A page body answering the id of the last capture once no capture runs (0 when none ran). The
// page may start a capture of its own at launch, which shows the window: it gives it a moment to
// appear, then waits for it to end.
std::string settled_capture_script();

// A page body that waits (bounded) until an expression holds and answers whether it did.
std::string until(const std::string& condition);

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
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;

    // Sends a body to run in the page without waiting for its outcome; answers its id.
    Json send(const std::string& body);
    // Runs an async function body in the page; answers {"ok": true, "value": V} or {"ok": false, "error": E}.
    Json eval(const std::string& body, std::chrono::seconds timeout = std::chrono::seconds(60));
    // Sends a line of the shell's own test hooks (fields besides "id") and waits for its answer.
    Json hook(Json fields, std::chrono::seconds timeout = std::chrono::seconds(60));
    // The value of a body that must succeed (fails the test otherwise).
    Json value(const std::string& body);
    // Waits for the exit status (-1 when it does not end in time; it is then killed).
    int wait_exit(std::chrono::seconds timeout = std::chrono::seconds(30));
    void signal(int number);
    std::string stderr_text();
    pid_t pid() const { return m_pid; }
    // The X window id of the window "main" (waits for it to exist).
    std::string window_id();

private:
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    Json wait_answer(const Json& id, std::chrono::seconds timeout, const std::string& what);
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1, m_err = -1;
    std::string m_buffer, m_stderr;
    long m_next_id = 1;
    bool m_exited = false;
    int m_status = -1;
};

}  // namespace corvane::test
