// Word diff beside `git diff --no-index --word-diff=porcelain` on the same inputs, in one run: in
// process, and through corvane-headless from the request's first byte to its answer line (the
// driver is started once and kept; its start is not counted). Each case also prints the share of
// the spans' characters that are equal.
// Usage: bench_word_diff [repetitions] [path of corvane-headless, default: beside this directory]
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "diff/word_diff.h"
#include "lib/json.h"
#include "diff_inputs.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs git with its output thrown away; answers the wall time, or a negative value on failure.
double time_git(const std::filesystem::path& a, const std::filesystem::path& b) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string a_text = a.string(), b_text = b.string();
    const char* argv[] = {"git", "diff", "--no-index", "--no-color", "--word-diff=porcelain",
                          a_text.c_str(), b_text.c_str(), nullptr};
    pid_t pid = -1;
    const auto start = Clock::now();
    const int rc = posix_spawnp(&pid, "git", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double elapsed = seconds_since(start);
    // git answers 1 when the files differ.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
    return elapsed;
}

// One corvane-headless speaking JSON lines through two pipes.
class Driver {
public:
    explicit Driver(const std::string& program, const std::filesystem::path& home) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string home_text = home.string();
        const char* argv[] = {program.c_str(), "--home", home_text.c_str(), nullptr};
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_to = in[1];
        m_from = out[0];
    }
    ~Driver() {
        if (m_to >= 0) ::close(m_to);
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
        if (m_from >= 0) ::close(m_from);
    }
    bool running() const { return m_pid > 0; }

    // Sends one request line and answers the time until the line that carries its id.
    double round_trip(const std::string& line, const std::string& id_prefix) {
        const auto start = Clock::now();
        for (size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(m_to, line.data() + done, line.size() - done);
            if (n <= 0) return -1;
            done += static_cast<size_t>(n);
        }
        // Only the bytes read since the last look are searched: an answer of megabytes arrives in
        // many reads, and searching it from its start each time would cost more than the driver.
        size_t searched = 0;
        for (;;) {
            const size_t nl = m_buffer.find('\n', searched);
            if (nl != std::string::npos) {
                const bool ours = m_buffer.compare(0, id_prefix.size(), id_prefix) == 0;
                m_buffer.erase(0, nl + 1);
                searched = 0;
                if (ours) return seconds_since(start);
                continue;
            }
            searched = m_buffer.size();
            const ssize_t n = ::read(m_from, m_chunk.data(), m_chunk.size());
            if (n <= 0) return -1;
            m_buffer.append(m_chunk.data(), static_cast<size_t>(n));
        }
    }

private:
    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
    std::string m_buffer;
    std::vector<char> m_chunk = std::vector<char>(1 << 20);
};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char pattern[] = "/tmp/corvane-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path dir(pattern);
    std::string headless = argc > 2 ? argv[2] : "";
    if (headless.empty()) {
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        headless = (self.parent_path().parent_path() / "corvane-headless").string();
    }
    Driver driver(headless, dir / "home");
    int next_id = 1;

    std::printf("%-44s %10s %10s %7s %11s %7s %12s %-7s %6s\n", "case", "ours (s)", "git (s)", "ratio",
                "driver (s)", "ratio", "work", "bound", "equal");
    for (const auto& c : corvane::bench::diff_cases()) {
        write(dir / "a.txt", c.original);
        write(dir / "b.txt", c.proposed);
        double ours = 1e9, git = 1e9, driven = 1e9;
        corvane::Json args = corvane::Json::object();
        args["original"] = c.original;
        args["proposed"] = c.proposed;
        const std::string request_tail = ",\"cmd\":\"diff_agent_change\",\"args\":" + corvane::dump(args) + "}\n";
        corvane::diff::DiffStats stats;
        size_t spans = 0;
        double equal_share = 0;
        for (int r = 0; r < repetitions; ++r) {
            const auto start = Clock::now();
            auto result = corvane::diff::word_diff(c.original, c.proposed, &stats);
            ours = std::min(ours, seconds_since(start));
            spans = result.size();
            size_t equal = 0, all = 0;
            for (const auto& span : result) {
                all += span.text.size();
                if (span.kind == "equal") equal += span.text.size();
            }
            equal_share = all == 0 ? 1.0 : static_cast<double>(equal) / static_cast<double>(all);
            const double g = time_git(dir / "a.txt", dir / "b.txt");
            if (g >= 0) git = std::min(git, g);
            if (driver.running()) {
                const std::string id = std::to_string(next_id++);
                const double d = driver.round_trip("{\"id\":" + id + request_tail, "{\"id\":" + id + ",");
                if (d >= 0) driven = std::min(driven, d);
            }
        }
        const bool have_driver = driven < 1e9;
        const bool have_git = git < 1e9;
        std::printf("%-44s %10.4f %10s %7s %11s %7s %12llu %-7s %6.3f  (%zu spans)\n", c.name.c_str(), ours,
                    have_git ? std::to_string(git).substr(0, 6).c_str() : "n/a",
                    have_git ? std::to_string(ours / git).substr(0, 5).c_str() : "n/a",
                    have_driver ? std::to_string(driven).substr(0, 6).c_str() : "n/a",
                    have_driver && have_git ? std::to_string(driven / git).substr(0, 5).c_str() : "n/a",
                    static_cast<unsigned long long>(stats.line_work + stats.word_work),
                    stats.bound_reached ? "reached" : "-", equal_share, spans);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
