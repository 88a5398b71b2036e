/*
 * Gives tests temporary folders, file helpers and a headless program driven over its standard
 * streams. Headless writes one JSON object per line and reads lines back, which are either answers
 * carrying the request's id or events. wait_answer() and wait_event() read the same stream: events
 * met while waiting for an answer are stored for later, but answers met while waiting for an event
 * are dropped. Requests are therefore made one at a time, each answered before the next wait.
 */
#include "support/test_support.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fs.h"
#include "lib/tree_walk.h"

namespace corvane::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
    // mkdtemp writes the name it chose over the X characters, so it needs the string's own buffer.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    // Every folder is made open to its owner again, so a test that narrowed modes can still be
    // cleaned, and the whole tree goes through the core's own walk, whatever its depth.
    corvane::fs::UniqueFd top(::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.valid()) {
        ::fchmod(top.get(), 0700);
        corvane::fs::TreeWalk walk;
        // A folder gets mode 0700 before the answer true; other entries, and those whose status
        // cannot be read, are left alone. Naming the entry relative to its open parent avoids long
        // paths in deep trees.
        walk.visit = [](const corvane::fs::WalkEntry& entry) -> Result<bool> {
            auto st = entry.status();
            if (!st || !S_ISDIR(st->st_mode)) return false;
            ::fchmodat(entry.parent, entry.name.c_str(), 0700, 0);
            return true;
        };
        (void)corvane::fs::walk_below(top.get(), walk);
    }
    (void)corvane::fs::remove_tree(m_path);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The folder keeps its content under the new name while the old path becomes a link to it.
// `elsewhere` is stored in the link as given, so a relative one is resolved from the link's own
// folder. The rename needs both paths on one file system.
void swap_for_link(const fs::path& dir, const fs::path& elsewhere) {
    if (elsewhere.has_parent_path()) fs::create_directories(elsewhere.parent_path());
    fs::rename(dir, elsewhere);
    fs::create_symlink(elsewhere, dir);
}

// Goes down by descriptor, one name at a time, so the chain may be deeper than the longest path
// the system accepts. Three levels named "d" with the file "f" make dir/d/d/d/f.
void make_folder_chain(const fs::path& dir, size_t levels, const std::string& name, const std::string& file) {
    fs::create_directories(dir);
    corvane::fs::UniqueFd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; at.valid() && i < levels; ++i) {
        if (::mkdirat(at.get(), name.c_str(), 0700) != 0) throw std::runtime_error("mkdirat failed");
        // The new folder is opened through the old descriptor before that one is replaced. A
        // failed open ends the loop and is reported below it.
        at = corvane::fs::UniqueFd(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!at.valid()) throw std::runtime_error("a folder of the chain cannot be opened");
    if (file.empty()) return;
    corvane::fs::UniqueFd out(::openat(at.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.valid()) throw std::runtime_error("the file at the bottom cannot be made");
}

fs::path built_binary(const std::string& name) { return fs::path(CORVANE_BINARY_DIR) / name; }

// The child can be neither copied nor assigned, so its arguments and options are put together
// inside the initializer. An empty `program` means the headless binary of this build.
Headless::Headless(std::vector<std::string> args, std::vector<std::string> env, ChildOptions options,
                   const std::filesystem::path& program)
    : m_child(
          [&] {
              std::vector<std::string> argv{(program.empty() ? built_binary("corvane-headless") : program).string()};
              argv.insert(argv.end(), args.begin(), args.end());
              return argv;
          }(),
          [&] {
              options.set_env.insert(options.set_env.end(), env.begin(), env.end());
              return std::move(options);
          }()) {}

Headless::~Headless() = default;

void Headless::send_line(const std::string& line) { send_bytes(line + "\n"); }

void Headless::send_bytes(const std::string& data) {
    if (!m_child.write(data)) throw std::runtime_error("write to corvane-headless failed");
}

std::optional<std::string> Headless::read_line(std::chrono::milliseconds timeout) { return m_child.read_line(timeout); }

// The deadline is fixed once, so other lines do not extend it: with 5000 ms allowed, an event
// after 2000 ms leaves 3000 for the answer.
Json Headless::wait_answer(const Json& id, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("no answer from corvane-headless for id " + dump(id));
        auto line = read_line(left);
        if (!line) throw std::runtime_error("corvane-headless ended before answering id " + dump(id) + ": " + stderr_text());
        Json value = Json::parse(*line);
        if (value.contains("event")) {
            // Stored without moving the cursor, so a later wait_event() still finds it.
            m_events.push_back(value);
            continue;
        }
        if (value.contains("id") && value["id"] == id) return value;
    }
}

Json Headless::call(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout) {
    Json id = m_next_id++;
    Json request = Json::object();
    request["id"] = id;
    request["cmd"] = cmd;
    request["args"] = args;
    send_line(dump(request));
    return wait_answer(id, timeout);
}

Json Headless::harness(const std::string& op, Json fields, std::chrono::milliseconds timeout) {
    Json id = m_next_id++;
    Json request = Json::object();
    request["id"] = id;
    request["harness"] = op;
    // The fields go beside "id", not under "args", so they must not include an "id" of their own:
    // it would replace the one awaited below.
    for (auto& [k, v] : fields.items()) request[k] = v;
    send_line(dump(request));
    return wait_answer(id, timeout);
}

// Each stored event is looked at once. With a, b and c stored, waiting for b passes over a for
// good, and the next wait begins at c.
std::optional<Json> Headless::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
    while (m_event_cursor < m_events.size()) {
        const Json& e = m_events[m_event_cursor++];
        if (e["event"] == name) return e;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = read_line(left);
        if (!line) return std::nullopt;
        Json value = Json::parse(*line);
        if (!value.contains("event")) continue;
        m_events.push_back(value);
        // All stored events have been looked at by now, this one on the next line, so the cursor
        // moves to the end.
        m_event_cursor = m_events.size();
        if (value["event"] == name) return value;
    }
}

// Closing its input is what tells the child to finish. One still running at the timeout is killed,
// and the answer stays -1 rather than the status of the kill.
int Headless::finish(std::chrono::milliseconds timeout) {
    m_child.close_stdin();
    int status = m_child.wait(timeout);
    if (status == -1) m_child.kill();
    // The events it wrote before it ended are kept.
    while (auto line = m_child.read_line(std::chrono::milliseconds(0))) {
        // A line that is not JSON, such as one cut short by the kill, is skipped so that the
        // remaining events are still collected.
        try {
            Json value = Json::parse(*line);
            if (value.contains("event")) m_events.push_back(value);
        } catch (...) {
        }
    }
    return status;
}

std::string Headless::stderr_text() { return m_child.stderr_text(); }

}  // namespace corvane::test
