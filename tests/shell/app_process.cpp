/*
 * Runs the real corvane binary for shell tests on a private X server and session bus, and gives it
 * a throwaway home. AppHome builds the directories and environment, and AppProcess starts the
 * program and talks to it over standard input and output, one JSON object per line, matching
 * answers to requests by id. The free functions build page scripts to evaluate, or use X tools to
 * look at the window. They share one Desktop, started on first use, whose display and bus
 * addresses go into the environment of the processes that need them.
 */
#include "app_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <X11/Xlib.h>

namespace fs = std::filesystem;

namespace corvane::test {

namespace {

// Children get this short list instead of the test runner's own environment, so a developer's
// display, bus or locale cannot leak into a test.
std::vector<std::string> base_env() {
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
}

}  // namespace

// The static is built on the first call. If the constructor throws, C++ leaves it unbuilt and the
// next call tries again.
Desktop& Desktop::get() {
    static Desktop desktop;
    return desktop;
}

Desktop::Desktop() {
    m_xvfb = std::make_unique<Xvfb>(std::vector<std::string>{"-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"});
    // The bus and its keyring are ready before any app starts, so that the bus never activates a
    // locked keyring. The command inside tells the bus's address, then holds the rig until its
    // input ends.
    std::string rig = std::string(CORVANE_SOURCE_DIR) + "/tests/support/keyring-rig.sh";
    // The first line of output is the bus address. After that, cat blocks on standard input, so
    // closing that input is what ends the session.
    m_session = std::make_unique<ChildProcess>(
        std::vector<std::string>{rig, "sh", "-c", "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null"},
        ChildOptions{.env = base_env(), .keep_stderr = false});
    auto bus = m_session->read_line(std::chrono::seconds(60));
    if (!bus || bus->empty()) throw std::runtime_error("the keyring rig did not start");
    m_bus = *bus;
}

Desktop::~Desktop() { stop(); }

// The bus session ends before the X server. A result of -1 from wait means it did not exit within
// 30 seconds and has to be killed. Both pointers are reset, so the destructor finds nothing left
// to do after an explicit stop.
void Desktop::stop() {
    if (m_session) {
        m_session->close_stdin();
        if (m_session->wait(std::chrono::seconds(30)) == -1) m_session->kill();
        m_session.reset();
    }
    m_xvfb.reset();
}

AppHome::AppHome() {
    for (const char* dir : {"run", "home/.corvane", "data", "config", "cache", "system-data"})
        fs::create_directories(m_root / dir);
    ::chmod((m_root / "run").c_str(), 0700);
    // The shared MIME database only (no handlers): image loading needs it to recognise PNG.
    std::error_code ec;
    // The error code keeps a failed link from throwing, so the home is still usable on a machine
    // without the shared MIME database.
    fs::create_directory_symlink("/usr/share/mime", m_root / "system-data/mime", ec);
}

// Asking for a display starts the shared Desktop if it is not running yet. Without one, neither
// DISPLAY nor a bus address is set.
std::vector<std::string> AppHome::env(bool with_display) const {
    std::vector<std::string> env = base_env();
    auto root = m_root.path().string();
    env.push_back("HOME=" + root + "/home");
    env.push_back("CORVANE_HOME=" + corvane_home().string());
    env.push_back("XDG_RUNTIME_DIR=" + root + "/run");
    env.push_back("XDG_DATA_HOME=" + data_home().string());
    env.push_back("XDG_CONFIG_HOME=" + config_home().string());
    env.push_back("XDG_CACHE_HOME=" + root + "/cache");
    // No system-wide handlers: only what a test installs opens anything.
    env.push_back("XDG_DATA_DIRS=" + root + "/system-data");
    env.push_back("XDG_CONFIG_DIRS=" + root + "/system-data");
    // Rendering under Xvfb: software GL, no DMA-BUF renderer and no compositing, so the window
    // content is plain X drawing a screenshot can read (settings of the test only).
    env.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
    env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
    env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GTK_A11Y=none");
    if (with_display) {
        env.push_back("DISPLAY=" + Desktop::get().display());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + Desktop::get().bus());
    }
    return env;
}

// A given environment replaces the default completely and gets no DISPLAY added, so the caller
// must include one if the tool needs it.
ToolResult run_tool(const std::vector<std::string>& argv, std::optional<std::vector<std::string>> given_env) {
    std::vector<std::string> env = given_env ? *given_env : base_env();
    if (!given_env) env.push_back("DISPLAY=" + Desktop::get().display());
    ChildProcess tool(argv, ChildOptions{.env = std::move(env), .keep_stderr = false});
    tool.close_stdin();
    ToolResult result;
    result.status = tool.wait(std::chrono::seconds(120));
    result.out = tool.unread_output();
    return result;
}

// The environment is built by a lambda that runs at once, because the process member has to be
// complete before the constructor body starts.
BackgroundTool::BackgroundTool(const std::vector<std::string>& argv)
    : m_process(argv, ChildOptions{.env = [] {
                                       std::vector<std::string> env = base_env();
                                       env.push_back("DISPLAY=" + Desktop::get().display());
                                       return env;
                                   }(),
                                   .keep_stdout = false,
                                   .keep_stderr = false,
                                   .end_signal = SIGTERM}) {
    m_process.close_stdin();
}

// The script first allows about 1.5 seconds (60 polls of 25 ms) for a capture to appear, then
// about 10 seconds (400 polls) for it to reach a final phase. It returns the capture's id, or 0 if
// none appeared.
std::string settled_capture_script() {
    return "const sleep = ms => new Promise(r => setTimeout(r, ms));"
           " const final = p => ['completed', 'failed', 'cancelled'].includes(p.phase);"
           " const progress = () => window.__CORVANE__.invoke('get_capture_progress');"
           " let p = null; for (let i = 0; i < 60 && !p; i++) { p = await progress(); if (!p) await sleep(25); }"
           " for (let i = 0; i < 400 && p && !final(p); i++) { await sleep(25); p = await progress(); }"
           " return p ? p.captureId : 0;";
}

AppProcess::AppProcess(const AppHome& home, std::vector<std::string> args, bool with_display,
                       std::vector<std::string> extra_env)
    : m_child(
          [&] {
              std::vector<std::string> argv{built_binary("corvane").string(), "--test-stdin"};
              argv.insert(argv.end(), args.begin(), args.end());
              return argv;
          }(),
          ChildOptions{.env = home.env(with_display), .set_env = std::move(extra_env)}) {}

void AppProcess::write_line(const std::string& line) {
    if (!m_child.write_line(line)) throw std::runtime_error("cannot write to corvane");
}

// Returns without waiting, so a test can act while the script is still running and pass the id to
// wait_answer later.
Json AppProcess::send(const std::string& body) {
    Json id = m_next_id++;
    write_line(dump(Json{{"id", id}, {"js", body}}));
    return id;
}

Json AppProcess::eval(const std::string& body, std::chrono::seconds timeout) {
    return wait_answer(send(body), timeout, body);
}

// Any id already in the fields is overwritten, since the answer is found by the number assigned
// here.
Json AppProcess::hook(Json fields, std::chrono::seconds timeout) {
    Json id = m_next_id++;
    fields["id"] = id;
    std::string line = dump(fields);
    write_line(line);
    return wait_answer(id, timeout, line);
}

// The deadline covers the whole wait, not a single line, so a stream of other answers cannot
// extend it. Answers with a different id are dropped: after sending 4 and 5, waiting for 5 first
// discards the answer to 4. Wait in the order in which answers are due. The id is removed so that
// callers can compare the rest directly.
Json AppProcess::wait_answer(const Json& id, std::chrono::seconds timeout, const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto answer = left.count() > 0 ? m_child.read_line(left) : std::nullopt;
        if (!answer) throw std::runtime_error("no answer from corvane for: " + what + "\n" + stderr_text());
        if (answer->empty() || answer->front() != '{') throw std::runtime_error("unexpected output line: " + *answer);
        Json value = Json::parse(*answer);
        if (value["id"] == id) {
            value.erase("id");
            return value;
        }
    }
}

// Use eval instead when a test expects the script to fail, because this turns anything but ok into
// an exception.
Json AppProcess::value(const std::string& body) {
    Json answer = eval(body);
    if (answer["ok"] != true) throw std::runtime_error("script failed: " + dump(answer) + " for: " + body);
    return answer["value"];
}

void AppProcess::settle() {
    for (int pass = 0; pass < 2; ++pass) value("return true");
}

// A return of -1 means the process overran the timeout and was killed here, so it cannot be
// mistaken for a normal exit status.
int AppProcess::wait_exit(std::chrono::seconds timeout) {
    int status = m_child.wait(timeout);
    if (status == -1) m_child.kill();
    return status;
}

void AppProcess::signal(int number) { m_child.signal(number); }

std::string AppProcess::stderr_text() { return m_child.stderr_text(); }

std::string AppProcess::window_id() {
    // The page has loaded once an eval answers, so the window exists.
    value("return true");
    // With --all a window must match both the process id and the exact title, which leaves out
    // other windows of the same process. Only the first line of the output is used.
    ToolResult found = run_tool({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid()), "--name", "^Corvane$"});
    std::string id = found.out.substr(0, found.out.find('\n'));
    if (id.empty()) throw std::runtime_error("no window of corvane found");
    return id;
}

// The condition is pasted into the loop and evaluated again on each of up to 400 rounds, about 10
// seconds in all. It may contain await. The script returns false when time runs out, so the caller
// has to check the result.
std::string until(const std::string& condition) {
    return "for (let i = 0; i < 400; i++) { if (" + condition +
           ") return true; await new Promise(r => setTimeout(r, 25)); } return false;";
}

std::string capture_started(long id) {
    return until("(await window.__CORVANE__.invoke('get_capture_progress'))?.captureId === " + std::to_string(id));
}

// Each listen is awaited before the script returns, so events sent after this call are recorded.
// Calling it again empties the lists. A failed assertion ends just this function, not the calling
// test.
void record_events(AppProcess& app) {
    ASSERT_EQ(app.value("window.seen = {}; for (const name of ['corvane://capture-progress', 'corvane://new-task',"
                        " 'corvane://open-settings', 'corvane://capture-error'])"
                        " await window.__CORVANE__.listen(name, p => (window.seen[name] ||= []).push(p));"
                        " return true"),
              true);
}

// The empty array stands in for an event that has not arrived, so a condition can read its length
// straight away.
std::string events_seen(const char* event) { return "(window.seen['" + std::string(event) + "'] || [])"; }

// More than 8 distinct colours counts as a painted page, since a blank window has very few. The
// first shot is taken at once and later ones 50 ms apart, up to 100. The result is the last colour
// count, which stays at 8 or below if the page never showed, or 0 if a screenshot failed.
int wait_painted(const std::string& crop, const std::filesystem::path& shot) {
    // The web process paints on its own schedule: take shots until one shows the page.
    int colours = 0;
    for (int i = 0; i < 100 && colours <= 8; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (run_tool({"import", "-window", "root", "-crop", crop, shot.string()}).status != 0) return 0;
        colours = std::stoi(run_tool({"identify", "-format", "%k", shot.string()}).out);
    }
    return colours;
}

bool window_visible(const std::string& id) {
    return run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Corvane$"}).out.find(id) != std::string::npos;
}

// Showing and hiding take effect some time after the command that asks for them, so this polls up
// to 200 times with 25 ms between tries.
bool wait_visible(const std::string& id, bool visible) {
    for (int i = 0; i < 200; ++i) {
        if (window_visible(id) == visible) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Sends the message a window manager sends when the user clicks the close button, so the app can
// run its own close handling instead of losing its connection. True means the request was sent,
// not that the window has closed. Closing the display also flushes the queued event to the server.
bool request_close(const std::string& id) {
    Display* display = XOpenDisplay(Desktop::get().display().c_str());
    if (!display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = std::stoul(id);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
    XCloseDisplay(display);
    return true;
}

}  // namespace corvane::test
