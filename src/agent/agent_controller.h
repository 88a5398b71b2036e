#pragma once
// Owner of the agent runtime process, the current run and the last list of changes.
// (Minimal form; the agent area fills it in.)
namespace corvane::agent {

class AgentController {
public:
    AgentController() = default;
    AgentController(const AgentController&) = delete;
    AgentController& operator=(const AgentController&) = delete;
};

}  // namespace corvane::agent
