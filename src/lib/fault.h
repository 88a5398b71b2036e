#pragma once
// Test seams for file-system faults. A named point answers an errno to inject, or 0. Points are set
// by tests in-process (set_fault) or, in test builds, for a child through the environment variable
// CORVANE_FAULTS ("name=errno,name=errno"). Without CORVANE_TEST_HOOKS every point answers 0.
#include <functional>
#include <string>

namespace corvane::fault {

int check(const char* point);
#ifdef CORVANE_TEST_HOOKS
void set_fault(const std::string& point, int error_number);
// Races for in-process tests: `action` runs each time the point is checked, before its injected
// error (if any) is answered; for instance a directory swapped for a link just before a read.
void set_action(const std::string& point, std::function<void()> action);
// Clears the injected errors and the actions.
void clear_faults();
#endif

// Crash seam: counts named file-system steps and kills the process (SIGKILL) when the count
// reaches CORVANE_KILL_AT_STEP. Does nothing unless that variable is set in a test build.
void step(const char* name);

}  // namespace corvane::fault
