// The scenario mode of the stand-in agent runtime, built only in the test configuration: it plays
// a scenario script's steps and records every line it receives to $CORVANE_HOME/agent-received.jsonl.
#include "scenario.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fs.h"
#include "lib/json.h"
#include "updater/minisign.h"

namespace corvane::agent_standin {

namespace fs = std::filesystem;

namespace {

// Set from the workspaceRoot of a start line, and a later start line replaces it. Until one
// arrives it is empty, and file steps then resolve against the process's current directory.
std::string g_workspace;
std::string g_record_path;

// The file is opened in append mode and closed again for each line, so a test can read the record
// while the process still runs and an abrupt exit loses nothing already received.
void record(const std::string& line) {
    if (g_record_path.empty()) return;
    std::ofstream out(g_record_path, std::ios::app | std::ios::binary);
    out << line << "\n";
}

// The line is recorded before it is parsed, so malformed input still shows up in the record. Parse
// and type errors are swallowed, and only a failed getline, normally the end of input, answers
// false.
bool read_input(std::string& line) {
    if (!std::getline(std::cin, line)) return false;
    record(line);
    try {
        auto value = FreeJson::parse(line);
        if (value.is_object() && value.value("type", "") == "start" && value.contains("workspaceRoot"))
            g_workspace = value["workspaceRoot"].get<std::string>();
    } catch (...) {
    }
    return true;
}

// Malformed JSON, a non-object and a missing or non-string type all answer the empty string. An
// `until` step without a type therefore stops at the first such line.
std::string line_type(const std::string& line) {
    try {
        auto value = FreeJson::parse(line);
        if (value.is_object() && value.contains("type") && value["type"].is_string()) return value["type"];
    } catch (...) {
    }
    return "";
}

bool carries_prompt(const std::string& line) {
    try {
        auto value = FreeJson::parse(line);
        return value.is_object() && value.contains("prompt") && value["prompt"].is_string();
    } catch (...) {
    }
    return false;
}

// Stdout is usually a pipe here and so fully buffered. Without the flush the reader would not see
// a line, or a deliberately unfinished one, until the buffer filled.
void write_out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// An absolute `rel` replaces the workspace instead of being joined to it, as the path operator
// defines.
fs::path in_workspace(const std::string& rel) { return fs::path(g_workspace) / rel; }

// Plays the steps strictly in script order on one thread, so a waiting step holds back all later
// ones. Blank lines and `#` lines are skipped, a step of unknown kind does nothing, and a script
// line that is not JSON throws out of this function.
int play(std::istream& script) {
    bool ignore_shutdown = false;
    std::string text;
    while (std::getline(script, text)) {
        if (text.empty() || text[0] == '#') continue;
        FreeJson step = FreeJson::parse(text);
        const std::string kind = step.value("step", "");
        if (kind == "read") {
            std::string line;
            if (!read_input(line)) return 0;
        } else if (kind == "until") {
            std::string line;
            const std::string wanted = step.value("type", "");
            for (;;) {
                // Lines that do not match are recorded and dropped. A shutdown line passed over
                // here does not end the play, and the loop after the last step will not see it
                // again.
                if (!read_input(line)) return 0;
                if (line_type(line) == wanted) break;
            }
        } else if (kind == "prompt") {
            // The turn's instruction: a follow-up, or a start line that carries it when the session
            // was not prepared before the user sent it.
            std::string line;
            for (;;) {
                if (!read_input(line)) return 0;
                if (carries_prompt(line)) break;
            }
        } else if (kind == "emit") {
            write_out(corvane::dump(step["event"]) + "\n");
        } else if (kind == "raw") {
            // The text is not checked as JSON. With `newline` false the line stays open, and the
            // next output continues it.
            write_out(step.value("text", "") + (step.value("newline", true) ? "\n" : ""));
        } else if (kind == "repeat") {
            // Only the first byte of `char` is used. Count 3, char "a", prefix "<" and suffix ">"
            // write "<aaa>", which lets a short script produce very long lines.
            std::string body(step.value("count", size_t{0}), step.value("char", std::string("x"))[0]);
            write_out(step.value("prefix", "") + body + step.value("suffix", "") + (step.value("newline", true) ? "\n" : ""));
        } else if (kind == "stderr") {
            std::string t = step.value("text", "");
            std::fwrite(t.data(), 1, t.size(), stderr);
            std::fflush(stderr);
        } else if (kind == "write") {
            fs::path p = in_workspace(step.value("path", ""));
            fs::create_directories(p.parent_path());
            // `base64` wins over `text` and allows bytes that a JSON string cannot carry.
            std::string bytes = step.contains("base64")
                                    ? corvane::updater::base64_decode(step["base64"].get<std::string>()).value()
                                    : step.value("text", "");
            std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
        } else if (kind == "delete") {
            // Removes a file, an empty directory or a symlink itself, and a path that does not
            // exist is no error.
            fs::remove(in_workspace(step.value("path", "")));
        } else if (kind == "symlink") {
            // The target is stored as given, not joined to the workspace, so the link may be
            // absolute or point outside.
            fs::create_symlink(step.value("target", ""), in_workspace(step.value("path", "")));
        } else if (kind == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(step.value("ms", 0)));
        } else if (kind == "exit") {
            // _Exit runs no destructors or exit handlers and need not flush stdio, so pending
            // output is pushed out first.
            std::fflush(stdout);
            std::_Exit(step.value("code", 0));
        } else if (kind == "close_stdout") {
            // Buffered output must leave before the descriptor closes. The play then goes on with
            // the next step.
            std::fflush(stdout);
            (void)corvane::fs::UniqueFd(STDOUT_FILENO).close();
        } else if (kind == "stop_reading") {
            // Never returns: input stays open but unread, so a sender that keeps writing
            // eventually fills the pipe. Only a signal ends the process.
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        } else if (kind == "emit_env") {
            // An unset variable and an empty one both come out as "".
            const char* value = std::getenv(step.value("name", "").c_str());
            FreeJson event = FreeJson::object();
            event["type"] = "env";
            event["value"] = value ? value : "";
            event["cwd"] = fs::current_path().string();
            write_out(corvane::dump(event) + "\n");
        } else if (kind == "ignore_shutdown") {
            ignore_shutdown = true;
        } else if (kind == "wait_file") {
            // Hostile steps wait for the test to say when, then play against the working copy.
            while (!fs::exists(step.value("path", ""))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (kind == "touch") {
            // The path is used as given, not under the workspace. Append mode creates a missing
            // file and leaves existing content alone.
            std::ofstream(step.value("path", ""), std::ios::app);
        } else if (kind == "fifo") {
            fs::path p = in_workspace(step.value("path", ""));
            // mkfifo fails when the name already exists, so whatever stood there goes first.
            fs::remove(p);
            ::mkfifo(p.c_str(), 0600);
        } else if (kind == "deep") {
            // A chain of `levels` folders named `name` below `path`, each made from its parent's
            // descriptor, so no path ever grows past the system's limits; `file` is written at
            // the bottom when given.
            fs::create_directories(in_workspace(step.value("path", "")));
            corvane::fs::UniqueFd dir(::open(in_workspace(step.value("path", "")).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            const std::string name = step.value("name", "d");
            // A folder that already exists is simply entered. If one cannot be opened, `dir`
            // becomes invalid, which ends the descent and skips the file.
            for (size_t level = step.value("levels", size_t{0}); dir.valid() && level > 0; --level) {
                ::mkdirat(dir.get(), name.c_str(), 0700);
                dir = corvane::fs::UniqueFd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            }
            if (dir.valid() && step.contains("file")) {
                corvane::fs::UniqueFd out(::openat(dir.get(), step.value("file", "").c_str(),
                                                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
                (void)corvane::fs::write_all(out.get(), step.value("text", ""));
            }
        } else if (kind == "grow") {
            // Appends to a working-copy file while the core reads it, up to `bytes` in all; the
            // marker appears once the first chunk is written.
            std::ofstream out(in_workspace(step.value("path", "")), std::ios::binary | std::ios::app);
            const std::string chunk(1 << 20, 'g');
            const size_t total = step.value("bytes", size_t{0});
            // Whole chunks of 1 MiB are written, so the total rounds up: `bytes` of 1500000 gives
            // two chunks, 2097152 bytes.
            for (size_t done = 0; done < total; done += chunk.size()) {
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                // The chunk has to reach the file before the marker appears, since whoever waits
                // for the marker expects the file to have grown.
                out.flush();
                if (done == 0 && step.contains("marker")) std::ofstream(step.value("marker", ""), std::ios::app);
            }
        }
    }
    std::string line;
    // After the last step, input is still read and recorded until a shutdown line or the end of
    // input.
    while (read_input(line)) {
        if (!ignore_shutdown && line_type(line) == "shutdown") return 0;
    }
    // With shutdown ignored, even closed input does not end the process, so it has to be killed.
    if (ignore_shutdown)
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    return 0;
}

}  // namespace

std::optional<int> run_scenario(std::istream& script) {
    std::string first;
    std::getline(script, first);
    // Only the start of the line is compared, so more text may follow the marker. The line is
    // consumed here, and play begins with the second one.
    if (first.rfind("#corvane-agent-scenario", 0) != 0) return std::nullopt;
    if (const char* home = std::getenv("CORVANE_HOME")) g_record_path = (fs::path(home) / "agent-received.jsonl").string();
    return play(script);
}

}  // namespace corvane::agent_standin
