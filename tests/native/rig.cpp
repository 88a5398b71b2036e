/*
 * Sets up a private desktop for the test process and gives the tests ways to watch it. The first
 * Rig::start() brings up the X server, the session bus and the window manager, then switches
 * accessibility on and initialises GTK; later calls return the same rig. The order matters,
 * because each step exports the environment that the following ones inherit. The helpers ask the X
 * server over short connections of their own, and while they wait they keep the GLib main loop
 * turning, so that this process can go on answering clipboard requests.
 */
#include "rig.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace corvane::native_test {

namespace {

using Clock = std::chrono::steady_clock;

// Ends the process at once with status 2, without running destructors or exit handlers, as no test
// can run on a half-built desktop.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "native test rig: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(2);
}

bool window_manager_running() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    // A missing property also returns Success, but with no items, so the count decides.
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
    // Writing to a child that has already ended then fails with an error and doesn't kill the test
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::unsetenv("NO_AT_BRIDGE");
    ::unsetenv("WAYLAND_DISPLAY");

    // The desktop's processes end with this process (the rig is never torn down).
    try {
        rig.m_xvfb = std::make_unique<test::Xvfb>(
            std::vector<std::string>{"-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"}, true);
    } catch (const std::exception& e) {
        die(e.what());
    }
    ::setenv("DISPLAY", rig.m_xvfb->display().c_str(), 1);

    // The bus tells its address on descriptor 3; what the services it starts print goes nowhere.
    rig.m_bus = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"sh", "-c", "exec dbus-daemon --session --nofork --print-address=3 3>&1 >/dev/null"},
        test::ChildOptions{.keep_stderr = false, .end_with_parent = true, .end_signal = SIGTERM});
    // In the command above, 3>&1 stands before >/dev/null, so descriptor 3 keeps the pipe while
    // stdout is silenced. Swapped, the address would be lost as well.
    auto address = rig.m_bus->read_line(20s);
    if (!address || address->empty()) die("dbus-daemon did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);

    rig.m_window_manager = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"openbox", "--sm-disable"},
        test::ChildOptions{.keep_stdout = false, .keep_stderr = false, .end_with_parent = true, .end_signal = SIGTERM});
    rig.m_window_manager->close_stdin();
    auto deadline = Clock::now() + 20s;
    // openbox's output is discarded, so its readiness is read from the property a window manager
    // sets on the root window.
    while (!window_manager_running()) {
        if (Clock::now() > deadline) die("openbox did not start");
        std::this_thread::sleep_for(20ms);
    }
    // Comes before gtk_init, so that GTK starts in this process with accessibility already
    // enabled.
    rig.set_accessibility(true);
    gtk_init(nullptr, nullptr);
    return rig;
}

void Rig::set_accessibility(bool enabled) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) die(std::string("no session bus: ") + error->message);
    // The bus starts the accessibility service on demand if it isn't running, hence the generous
    // limit of 20000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(enabled)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    if (!reply) die(std::string("cannot set IsEnabled: ") + error->message);
    g_variant_unref(reply);
    g_object_unref(bus);
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// limit of zero. The loop sleeps only when no event was waiting, which lets a burst of events
// through without delay.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return true;
}

Child::Child(const std::vector<std::string>& argv, const std::string& input, bool keep_stdin_open)
    : test::ChildProcess(argv, test::ChildOptions{.keep_stderr = false,
                                                  .end_with_parent = true,
                                                  .end_signal = SIGTERM,
                                                  .pump = [] { g_main_context_iteration(nullptr, FALSE); }}) {
    if (!input.empty()) write(input);
    // Closing stdin gives the child its end of input, without which xclip -i would go on reading.
    if (!keep_stdin_open) close_stdin();
}

// Gives 0 both when nobody owns CLIPBOARD and when the display can't be opened.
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
    // Reads one 32-bit property value, or 0 if it is missing. Xlib delivers format 32 items as
    // longs, 8 bytes each on 64-bit Linux, hence the cast to unsigned long.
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
    // Without an active window, or for one that does not state its process, the answer is 0.
    int32_t pid = active ? static_cast<int32_t>(card(active, "_NET_WM_PID")) : 0;
    XCloseDisplay(dpy);
    return pid;
}

bool wait_owner_change(unsigned long previous, std::chrono::milliseconds limit) {
    // An owner of 0 doesn't count as a change, so the wait goes on through a gap between two
    // owners.
    return pump_until([&] { return clipboard_owner() != previous && clipboard_owner() != 0; }, limit);
}

std::string binary_dir() { return CORVANE_NATIVE_TEST_BIN_DIR; }

}  // namespace corvane::native_test
