#pragma once
// The desktop the native tests run on: Xvfb, openbox, a private session bus with the
// accessibility bus, and helpers for child processes that must be waited for while this
// process's GTK main context keeps serving the clipboard it owns.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace corvane::native_test {

using namespace std::chrono_literals;

class Rig {
public:
    // Starts the desktop once per process (sets DISPLAY and DBUS_SESSION_BUS_ADDRESS, then
    // initialises GTK in this process). Aborts the test program when something is missing.
    // Its processes end when this process ends.
    static Rig& start();
    // Sets org.a11y.Status IsEnabled on the session's accessibility bus.
    void set_accessibility(bool enabled);

private:
    std::unique_ptr<test::Xvfb> m_xvfb;
    std::unique_ptr<test::ChildProcess> m_bus;
    std::unique_ptr<test::ChildProcess> m_window_manager;
};

// Runs this process's main context until `done` answers true; false when `limit` passed first.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// A child process whose waits keep this process's main context running, so the clipboard this
// process owns is served meanwhile. `input` is written to it first; its errors are discarded.
class Child : public test::ChildProcess {
public:
    explicit Child(const std::vector<std::string>& argv, const std::string& input = {}, bool keep_stdin_open = true);
    // All output not yet taken as lines.
    std::string output() const { return unread_output(); }
};

// X helpers through a connection of the test's own.
unsigned long clipboard_owner();
int32_t active_window_pid();
// Waits until the CLIPBOARD owner is no longer `previous`.
bool wait_owner_change(unsigned long previous, std::chrono::milliseconds limit = 10s);

std::string binary_dir();

}  // namespace corvane::native_test
