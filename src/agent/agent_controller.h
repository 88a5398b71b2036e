#pragma once
// Owner of the agent runtime process, the current run and the last list of changes.
// (Minimal form; the agent area fills it in.)
#include <memory>

#include "lib/result.h"

namespace corvane::agent {

// One agent runtime process taken out of the controller; whoever took it shuts it down.
class AgentProcess {
public:
    virtual ~AgentProcess() = default;
    // Asks the process to end and kills it when it does not within its grace period.
    virtual void shutdown() {}
};

class AgentController {
public:
    AgentController() = default;
    AgentController(const AgentController&) = delete;
    AgentController& operator=(const AgentController&) = delete;

    // Clears the run id, the model identity and the change list and takes the process out
    // (none while no process runs). Called when the task is replaced. (Nothing to detach yet.)
    Result<std::unique_ptr<AgentProcess>> detach() { return std::unique_ptr<AgentProcess>(); }
};

}  // namespace corvane::agent
