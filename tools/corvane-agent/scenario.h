#pragma once
#include <istream>
#include <optional>

namespace corvane::agent_standin {
// Test builds only: when the script is a scenario (its first line the scenario marker), plays it
// and answers the exit status; any other script answers nothing.
std::optional<int> run_scenario(std::istream& script);
}  // namespace corvane::agent_standin
