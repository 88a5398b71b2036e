#pragma once
// The desktop the native tests run on: Xvfb, openbox, a private session bus with the
// accessibility bus, and helpers for child processes that must be waited for while this
// process's GTK main context keeps serving the clipboard it owns.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
    pid_t m_group = 0;
};

// Runs this process's main context until `done` answers true; false when `limit` passed first.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// A child process with line-based standard input and output.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const std::string& input = {}, bool keep_stdin_open = true);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    void write_line(const std::string& line);
    void close_stdin();
    // Waits for one output line while pumping the main context.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 10s);
    // Waits for the exit status while pumping the main context (-1 on timeout).
    int wait(std::chrono::milliseconds limit = 10s);
    std::string output() const { return m_buffer; }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    bool m_exited = false;
    int m_status = -1;
};

// X helpers through a connection of the test's own.
unsigned long clipboard_owner();
int32_t active_window_pid();
// Waits until the CLIPBOARD owner is no longer `previous`.
bool wait_owner_change(unsigned long previous, std::chrono::milliseconds limit = 10s);

std::string binary_dir();

}  // namespace corvane::native_test
