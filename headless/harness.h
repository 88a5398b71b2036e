#pragma once
// Test-only operations of corvane-headless: lines {"id": X, "harness": "op", ...}, answered like
// commands. Each area adds its operations in its own file (named *harness*.cpp, which only the test
// configuration builds) and one line in harness.cpp.
#include <functional>
#include <map>
#include <string>

#include "app/app.h"
#include "fake_shell.h"
#include "lib/json.h"
#include "lib/result.h"

namespace corvane::headless {

struct HarnessContext {
    App& app;
    FakeShell& shell;
    const Json& line;
};

using HarnessOp = std::function<Result<Json>(HarnessContext&)>;
using HarnessTable = std::map<std::string, HarnessOp>;

void register_core_harness(HarnessTable& table);
void register_capture_harness(HarnessTable& table);
void register_apply_harness(HarnessTable& table);
void register_shortcut_harness(HarnessTable& table);
// Operations on the real native module; registered only with --native=x11.
void register_native_harness(HarnessTable& table);
void register_all_harness(HarnessTable& table);

}  // namespace corvane::headless
