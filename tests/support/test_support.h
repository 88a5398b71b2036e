#pragma once
// Shared test helpers: temporary directories and corvane-headless as a real child process.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "lib/json.h"
#include "platform/shell.h"
#include "support/child_process.h"

namespace corvane::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// A shell without a window: events are dropped, work posted to the main thread runs at once.
class NullShell : public ShellServices {
public:
    void emit(const std::string&, const Json&) override {}
    void post_main(std::function<void()> fn) override { fn(); }
    void exit(int) override {}
    bool has_window() override { return false; }
    bool show_window() override { return false; }
    bool unminimize_window() override { return false; }
    bool focus_window() override { return false; }
    bool hide_window() override { return false; }
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Moves the directory `dir` to `elsewhere` and leaves a symbolic link to it in its place, as an
// agent runtime or a user can do between a check and a read: what lies behind the link is the
// same content, so only a walk that refuses the link notices.
void swap_for_link(const std::filesystem::path& dir, const std::filesystem::path& elsewhere);

// A chain of `levels` folders named `name` below `dir` (made when missing), each made from its
// parent's descriptor, so no path grows past the system's limits however deep the chain goes; an
// empty `file` of that name lies at the bottom when one is given. Throws when a step fails.
void make_folder_chain(const std::filesystem::path& dir, size_t levels, const std::string& name = "a",
                       const std::string& file = "");

// Path of a binary built beside the tests (for example "corvane-headless").
std::filesystem::path built_binary(const std::string& name);

class Headless {
public:
    // Starts corvane-headless (or `program`, a copy of it) with the arguments; `env` entries "K=V"
    // are added to the environment, on top of those `options` sets.
    explicit Headless(std::vector<std::string> args, std::vector<std::string> env = {}, ChildOptions options = {},
                      const std::filesystem::path& program = {});
    ~Headless();
    Headless(const Headless&) = delete;

    void send_line(const std::string& line);
    // Writes the bytes to standard input as they are (no line feed added).
    void send_bytes(const std::string& data);
    // Sends a command and waits for its answer line; events read meanwhile are kept.
    Json call(const std::string& cmd, const Json& args = Json::object(),
              std::chrono::milliseconds timeout = std::chrono::seconds(30));
    Json harness(const std::string& op, Json fields = Json::object(),
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for an event with that name (consumed from the kept events first).
    std::optional<Json> wait_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Every event line read so far, in order.
    const std::vector<Json>& events() const { return m_events; }
    // Closes standard input and waits for the exit status (-1 on timeout, then killed).
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(40));
    std::string stderr_text();
    // Reads one output line; nullopt on timeout or end of output.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    pid_t pid() const { return m_child.pid(); }

private:
    Json wait_answer(const Json& id, std::chrono::milliseconds timeout);
    ChildProcess m_child;
    std::vector<Json> m_events;
    size_t m_event_cursor = 0;
    long m_next_id = 1;
};

}  // namespace corvane::test
