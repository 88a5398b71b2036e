#include "rig.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace corvane::native_test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "native test rig: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(2);
}

// Starts argv with stdio on /dev/null except `fd3` (passed as descriptor 3 when >= 0).
pid_t spawn_quiet(const std::vector<std::string>& argv, int fd3, pid_t group) {
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        setpgid(0, group);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (fd3 >= 0) dup2(fd3, 3);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    setpgid(pid, group);
    return pid;
}

std::string read_until_newline(int fd, std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = Clock::now() + limit;
    while (out.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
    return out;
}

bool window_manager_running() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    bool running = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format,
                                      &items, &after, &data) == Success &&
                   items == 1;
    if (data) XFree(data);
    XCloseDisplay(dpy);
    return running;
}

Rig* g_rig = nullptr;

}  // namespace

Rig& Rig::start() {
    if (g_rig) return *g_rig;
    g_rig = new Rig;
    Rig& rig = *g_rig;
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::unsetenv("NO_AT_BRIDGE");
    ::unsetenv("WAYLAND_DISPLAY");

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
    pid_t xvfb = spawn_quiet({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
                             fds[1], 0);
    rig.m_group = xvfb;
    close(fds[1]);
    std::string display = read_until_newline(fds[0], 20s);
    close(fds[0]);
    if (display.empty()) die("Xvfb did not start");
    ::setenv("DISPLAY", (":" + display).c_str(), 1);

    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
    spawn_quiet({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, fds[1], rig.m_group);
    close(fds[1]);
    std::string address = read_until_newline(fds[0], 20s);
    close(fds[0]);
    if (address.empty()) die("dbus-daemon did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    spawn_quiet({"openbox", "--sm-disable"}, -1, rig.m_group);
    auto deadline = Clock::now() + 20s;
    while (!window_manager_running()) {
        if (Clock::now() > deadline) die("openbox did not start");
        std::this_thread::sleep_for(20ms);
    }
    rig.set_accessibility(true);
    gtk_init(nullptr, nullptr);
    return rig;
}

void Rig::set_accessibility(bool enabled) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) die(std::string("no session bus: ") + error->message);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(enabled)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    if (!reply) die(std::string("cannot set IsEnabled: ") + error->message);
    g_variant_unref(reply);
    g_object_unref(bus);
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return true;
}

Child::Child(const std::vector<std::string>& argv, const std::string& input, bool keep_stdin_open) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    m_pid = fork();
    if (m_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(in[0], 0);
        dup2(out[1], 1);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    fcntl(m_out, F_SETFL, fcntl(m_out, F_GETFL) | O_NONBLOCK);
    if (!input.empty()) {
        size_t done = 0;
        while (done < input.size()) {
            ssize_t n = ::write(m_in, input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    if (!keep_stdin_open) close_stdin();
}

Child::~Child() {
    close_stdin();
    if (!m_exited && m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
}

void Child::write_line(const std::string& line) {
    std::string text = line + "\n";
    if (m_in >= 0) (void)!::write(m_in, text.data(), text.size());
}

void Child::close_stdin() {
    if (m_in >= 0) close(m_in);
    m_in = -1;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
    std::optional<std::string> line;
    bool eof = false;
    pump_until(
        [&] {
            if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return true;
            }
            char buf[65536];
            ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n > 0) m_buffer.append(buf, static_cast<size_t>(n));
            if (n == 0) eof = true;
            return eof;
        },
        limit);
    return line;
}

int Child::wait(std::chrono::milliseconds limit) {
    if (m_exited) return m_status;
    pump_until(
        [&] {
            char buf[65536];
            while (true) {
                ssize_t n = ::read(m_out, buf, sizeof buf);
                if (n <= 0) break;
                m_buffer.append(buf, static_cast<size_t>(n));
            }
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exited = true;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            return m_exited;
        },
        limit);
    return m_exited ? m_status : -1;
}

unsigned long clipboard_owner() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 0;
    Window owner = XGetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False));
    XCloseDisplay(dpy);
    return owner;
}

int32_t active_window_pid() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 0;
    auto card = [&](Window w, const char* name) -> unsigned long {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        unsigned long value = 0;
        if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1, False, AnyPropertyType, &type, &format,
                               &items, &after, &data) == Success &&
            items == 1 && format == 32)
            value = *reinterpret_cast<unsigned long*>(data);
        if (data) XFree(data);
        return value;
    };
    Window active = card(DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW");
    int32_t pid = active ? static_cast<int32_t>(card(active, "_NET_WM_PID")) : 0;
    XCloseDisplay(dpy);
    return pid;
}

bool wait_owner_change(unsigned long previous, std::chrono::milliseconds limit) {
    return pump_until([&] { return clipboard_owner() != previous && clipboard_owner() != 0; }, limit);
}

std::string binary_dir() { return CORVANE_NATIVE_TEST_BIN_DIR; }

}  // namespace corvane::native_test
