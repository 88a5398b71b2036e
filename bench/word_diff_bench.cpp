// Word diff beside `git diff --no-index --word-diff=porcelain` on the same inputs, in one run.
// Usage: bench_word_diff [repetitions]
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

#include "diff/word_diff.h"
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

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char pattern[] = "/tmp/corvane-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::filesystem::path dir(pattern);

    std::printf("%-44s %10s %10s %7s %12s %s\n", "case", "ours (s)", "git (s)", "ratio", "work", "bound");
    for (const auto& c : corvane::bench::diff_cases()) {
        write(dir / "a.txt", c.original);
        write(dir / "b.txt", c.proposed);
        double ours = 1e9, git = 1e9;
        corvane::diff::DiffStats stats;
        size_t spans = 0;
        for (int r = 0; r < repetitions; ++r) {
            const auto start = Clock::now();
            auto result = corvane::diff::word_diff(c.original, c.proposed, &stats);
            ours = std::min(ours, seconds_since(start));
            spans = result.size();
            const double g = time_git(dir / "a.txt", dir / "b.txt");
            if (g >= 0) git = std::min(git, g);
        }
        const bool have_git = git < 1e9;
        std::printf("%-44s %10.4f %10s %7s %12llu %s  (%zu spans)\n", c.name.c_str(), ours,
                    have_git ? std::to_string(git).substr(0, 6).c_str() : "n/a",
                    have_git ? std::to_string(ours / git).substr(0, 5).c_str() : "n/a",
                    static_cast<unsigned long long>(stats.line_work + stats.word_work),
                    stats.bound_reached ? "reached" : "-", spans);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
