#pragma once
// A program run by a test as a child process: its standard input on a pipe, its output read a line
// at a time with a bounded wait, what it writes to standard error kept, its exit status awaited.
// Every wait keeps reading both outputs, so the child never blocks on a full pipe. A child still
// running when the object ends is sent `end_signal` and waited for.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

struct ChildOptions {
    // The child's whole environment; this process's own when absent.
    std::optional<std::vector<std::string>> env = {};
    // "NAME=value" entries set on top of it, each replacing one of the same name.
    std::vector<std::string> set_env = {};
    // Standard output and standard error on pipes, or on /dev/null.
    bool keep_stdout = true;
    bool keep_stderr = true;
    // The child is sent end_signal when the thread that started it ends (helpers that live as
    // long as the test process and are never ended by hand).
    bool end_with_parent = false;
    // The soft limit of open files the child starts with (RLIMIT_NOFILE, the hard one raised to it
    // when lower); the child exits 126 when it cannot be set.
    std::optional<unsigned long> open_files = {};
    int end_signal = SIGKILL;
    // Called over and over while a wait lasts: a main context this process must keep serving
    // (a clipboard it owns) while the child asks it for something.
    std::function<void()> pump = {};
};

class ChildProcess {
public:
    // Starts argv[0] (looked up on PATH unless it holds a slash) with the rest as its arguments.
    // Throws when no process can be made; a program that cannot be run exits with status 127.
    explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // Writes the bytes whole to its standard input; false when it no longer reads them.
    bool write(std::string_view bytes);
    bool write_line(std::string_view line);
    void close_stdin();

    // The next line of its output, without the line feed; nullopt at the end of its output or
    // once `timeout` has passed.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Output read but not yet taken as a line.
    const std::string& unread_output() const { return m_out_buffer; }
    // What it has written to standard error so far.
    std::string stderr_text();

    // Waits for it to end: its exit status, 128 + the signal that ended it, or -1 when it is still
    // running after `timeout` (it is left running).
    int wait(std::chrono::milliseconds timeout);
    // Sends a signal unless it has ended and was waited for.
    void signal(int number);
    // Ends it with SIGKILL (unless it has already ended) and waits for it; answers its status.
    int kill();

private:
    // Reads what both outputs have, waiting at most `limit` for something to arrive.
    void read_outputs(std::chrono::milliseconds limit);
    bool reap(int options);

    struct Pipes;  // this end of its standard streams
    ChildOptions m_options;
    std::unique_ptr<Pipes> m_pipes;
    pid_t m_pid = -1;
    std::string m_out_buffer;
    std::string m_err_text;
    bool m_exited = false;
    int m_status = -1;
};

// Xvfb on a display number it picks itself, `args` added, until the object ends.
class Xvfb {
public:
    explicit Xvfb(const std::vector<std::string>& args, bool end_with_parent = false);
    // ":N"
    const std::string& display() const { return m_display; }

private:
    ChildProcess m_process;
    std::string m_display;
};

}  // namespace corvane::test
