#include "app_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <X11/Xlib.h>

namespace fs = std::filesystem;

namespace corvane::test {

namespace {

std::string read_until_newline(int fd) {
    std::string text;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') text.push_back(c);
    return text;
}

[[noreturn]] void exec_in_child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
}

std::vector<std::string> base_env() {
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
}

}  // namespace

Desktop& Desktop::get() {
    static Desktop desktop;
    return desktop;
}

Desktop::Desktop() {
    int display_pipe[2], bus_pipe[2];
    if (::pipe(display_pipe) || ::pipe(bus_pipe)) throw std::runtime_error("pipe failed");
    m_xvfb = ::fork();
    if (m_xvfb == 0) {
        ::dup2(display_pipe[1], 3);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        exec_in_child({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                      base_env());
    }
    ::close(display_pipe[1]);
    m_display = ":" + read_until_newline(display_pipe[0]);
    ::close(display_pipe[0]);
    if (m_display == ":") throw std::runtime_error("Xvfb did not start");

    m_dbus = ::fork();
    if (m_dbus == 0) {
        ::dup2(bus_pipe[1], 3);
        // Services the bus starts write to its output; keep them off ours.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        exec_in_child({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, base_env());
    }
    ::close(bus_pipe[1]);
    m_bus = read_until_newline(bus_pipe[0]);
    ::close(bus_pipe[0]);
    if (m_bus.empty()) throw std::runtime_error("dbus-daemon did not start");

    // The keyring, unlocked with a throw-away password on its standard input, started before any
    // app so that the bus never activates a locked one.
    int password[2];
    if (::pipe(password)) throw std::runtime_error("pipe failed");
    m_keyring_daemon = ::fork();
    if (m_keyring_daemon == 0) {
        // The daemon reads its password up to the end of the pipe, so it must not hold the writer.
        ::close(password[1]);
        ::dup2(password[0], 0);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<std::string> env = base_env();
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_bus);
        env.push_back("XDG_DATA_HOME=" + m_keyring.path().string());
        env.push_back("XDG_RUNTIME_DIR=" + m_keyring.path().string());
        exec_in_child({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env);
    }
    ::close(password[0]);
    const std::string phrase = "corvane-test-keyring";
    if (::write(password[1], phrase.data(), phrase.size()) != static_cast<ssize_t>(phrase.size()))
        throw std::runtime_error("cannot unlock the test keyring");
    ::close(password[1]);
    std::vector<std::string> bus_env = base_env();
    bus_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_bus);
    for (int i = 0;; ++i) {
        ToolResult owner = run_tool({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                     "string:org.freedesktop.secrets"},
                                    bus_env);
        if (owner.out.find("boolean true") != std::string::npos) break;
        if (i == 400 || ::waitpid(m_keyring_daemon, nullptr, WNOHANG) == m_keyring_daemon) {
            stop();
            throw std::runtime_error("gnome-keyring-daemon did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::atexit([] { Desktop::get().stop(); });
}

void Desktop::stop() {
    for (pid_t* pid : {&m_keyring_daemon, &m_dbus, &m_xvfb}) {
        if (*pid > 0) {
            ::kill(*pid, SIGTERM);
            ::waitpid(*pid, nullptr, 0);
            *pid = -1;
        }
    }
}

AppHome::AppHome() {
    for (const char* dir : {"run", "home/.corvane", "data", "config", "cache", "system-data"})
        fs::create_directories(m_root / dir);
    ::chmod((m_root / "run").c_str(), 0700);
    // The shared MIME database only (no handlers): image loading needs it to recognise PNG.
    std::error_code ec;
    fs::create_directory_symlink("/usr/share/mime", m_root / "system-data/mime", ec);
}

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

ToolResult run_tool(const std::vector<std::string>& argv, std::optional<std::vector<std::string>> given_env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    std::vector<std::string> env = given_env ? *given_env : base_env();
    if (!given_env) env.push_back("DISPLAY=" + Desktop::get().display());
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        exec_in_child(argv, env);
    }
    ::close(out[1]);
    ToolResult result;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

BackgroundTool::BackgroundTool(const std::vector<std::string>& argv) {
    std::vector<std::string> env = base_env();
    env.push_back("DISPLAY=" + Desktop::get().display());
    m_pid = ::fork();
    if (m_pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        for (int fd : {0, 1, 2}) ::dup2(null, fd);
        exec_in_child(argv, env);
    }
}

BackgroundTool::~BackgroundTool() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}

std::string settled_capture_script() {
    return "const sleep = ms => new Promise(r => setTimeout(r, ms));"
           " const final = p => ['completed', 'failed', 'cancelled'].includes(p.phase);"
           " const progress = () => window.__CORVANE__.invoke('get_capture_progress');"
           " let p = null; for (let i = 0; i < 60 && !p; i++) { p = await progress(); if (!p) await sleep(25); }"
           " for (let i = 0; i < 400 && p && !final(p); i++) { await sleep(25); p = await progress(); }"
           " return p ? p.captureId : 0;";
}

AppProcess::AppProcess(const AppHome& home, std::vector<std::string> args, bool with_display,
                       std::vector<std::string> extra_env) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    std::vector<std::string> argv{built_binary("corvane").string(), "--test-stdin"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = home.env(with_display);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        exec_in_child(argv, env);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    ::fcntl(m_err, F_SETFL, O_NONBLOCK);
}

AppProcess::~AppProcess() {
    if (!m_exited && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    for (int fd : {m_in, m_out, m_err})
        if (fd >= 0) ::close(fd);
}

std::optional<std::string> AppProcess::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{m_out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[65536];
        ssize_t n = ::read(m_out, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        m_buffer.append(buffer, static_cast<size_t>(n));
    }
}

Json AppProcess::send(const std::string& body) {
    Json id = m_next_id++;
    std::string line = dump(Json{{"id", id}, {"js", body}}) + "\n";
    if (::write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("cannot write to corvane");
    return id;
}

Json AppProcess::eval(const std::string& body, std::chrono::seconds timeout) {
    return wait_answer(send(body), timeout, body);
}

Json AppProcess::hook(Json fields, std::chrono::seconds timeout) {
    Json id = m_next_id++;
    fields["id"] = id;
    std::string line = dump(fields) + "\n";
    if (::write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("cannot write to corvane");
    return wait_answer(id, timeout, line);
}

Json AppProcess::wait_answer(const Json& id, std::chrono::seconds timeout, const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto answer = left.count() > 0 ? read_line(left) : std::nullopt;
        if (!answer) throw std::runtime_error("no answer from corvane for: " + what + "\n" + stderr_text());
        if (answer->empty() || answer->front() != '{') throw std::runtime_error("unexpected output line: " + *answer);
        Json value = Json::parse(*answer);
        if (value["id"] == id) {
            value.erase("id");
            return value;
        }
    }
}

Json AppProcess::value(const std::string& body) {
    Json answer = eval(body);
    if (answer["ok"] != true) throw std::runtime_error("script failed: " + dump(answer) + " for: " + body);
    return answer["value"];
}

int AppProcess::wait_exit(std::chrono::seconds timeout) {
    if (m_exited) return m_status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        stderr_text();
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exited = true;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            stderr_text();
            return m_status;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_exited = true;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void AppProcess::signal(int number) { ::kill(m_pid, number); }

std::string AppProcess::stderr_text() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(m_err, buffer, sizeof buffer)) > 0) m_stderr.append(buffer, static_cast<size_t>(n));
    return m_stderr;
}

std::string AppProcess::window_id() {
    // The page has loaded once an eval answers, so the window exists.
    value("return true");
    ToolResult found = run_tool({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(m_pid), "--name", "^Corvane$"});
    std::string id = found.out.substr(0, found.out.find('\n'));
    if (id.empty()) throw std::runtime_error("no window of corvane found");
    return id;
}

std::string until(const std::string& condition) {
    return "for (let i = 0; i < 400; i++) { if (" + condition +
           ") return true; await new Promise(r => setTimeout(r, 25)); } return false;";
}

bool window_visible(const std::string& id) {
    return run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Corvane$"}).out.find(id) != std::string::npos;
}

bool wait_visible(const std::string& id, bool visible) {
    for (int i = 0; i < 200; ++i) {
        if (window_visible(id) == visible) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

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
