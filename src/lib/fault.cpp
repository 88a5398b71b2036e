/*
 * In test builds, answers named points with injected error numbers, runs registered actions there
 * and counts steps up to a kill; in other builds check answers 0 and step does nothing. One mutex
 * guards the fault and action maps, while the step counter is atomic.
 */
#include "lib/fault.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace corvane::fault {

#ifdef CORVANE_TEST_HOOKS
namespace {
std::mutex g_mutex;
// Filled from CORVANE_FAULTS on first use; callers hold g_mutex. "sync=5,fs.read=4" makes sync
// answer 5 and fs.read answer 4, and an item without "=" is skipped.
std::map<std::string, int>& faults() {
    static std::map<std::string, int> map = [] {
        std::map<std::string, int> initial;
        if (const char* env = std::getenv("CORVANE_FAULTS")) {
            std::stringstream in(env);
            std::string item;
            while (std::getline(in, item, ',')) {
                auto eq = item.find('=');
                if (eq != std::string::npos) initial[item.substr(0, eq)] = std::atoi(item.c_str() + eq + 1);
            }
        }
        return initial;
    }();
    return map;
}
std::map<std::string, std::function<void()>> g_actions;
std::atomic<long> g_steps{0};
}  // namespace

int check(const char* point) {
    std::function<void()> action;
    {
        std::lock_guard lock(g_mutex);
        // Copied under the lock, since set_action or clear_faults may change the entry while the
        // action runs.
        if (auto it = g_actions.find(point); it != g_actions.end()) action = it->second;
    }
    // Run unlocked: the action may itself reach checked points.
    if (action) action();
    std::lock_guard lock(g_mutex);
    auto& map = faults();
    if (map.empty()) return 0;
    auto it = map.find(point);
    return it == map.end() ? 0 : it->second;
}

void set_fault(const std::string& point, int error_number) {
    std::lock_guard lock(g_mutex);
    faults()[point] = error_number;
}

void set_action(const std::string& point, std::function<void()> action) {
    std::lock_guard lock(g_mutex);
    g_actions[point] = std::move(action);
}

void clear_faults() {
    std::lock_guard lock(g_mutex);
    faults().clear();
    g_actions.clear();
}

void step(const char* name) {
    static const long kill_at = [] {
        const char* env = std::getenv("CORVANE_KILL_AT_STEP");
        return env ? std::atol(env) : 0L;
    }();
    if (kill_at <= 0) return;
    // Counts from 1 across threads: with CORVANE_KILL_AT_STEP=3 two steps return and the third
    // kills, after its log line has been written and closed.
    long n = ++g_steps;
    if (const char* log = std::getenv("CORVANE_STEP_LOG")) {
        if (FILE* f = std::fopen(log, "a")) { std::fprintf(f, "%ld %s\n", n, name); std::fclose(f); }
    }
    if (n == kill_at) ::kill(::getpid(), SIGKILL);
}
#else
// The product has no seams: every point answers 0 and no step is counted.
int check(const char*) { return 0; }
void step(const char*) {}
#endif

}  // namespace corvane::fault
