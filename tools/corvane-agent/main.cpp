// corvane-agent: a small stand-in for the agent runtime. It speaks the runtime's JSON-line
// protocol on its standard streams and runs the live mode (live.cpp). Test builds also play
// scenario scripts (scenario.cpp).
#include <csignal>
#include <cstdio>
#include <fstream>

#include "live.h"
#ifdef CORVANE_TEST_HOOKS
#include "scenario.h"
#endif

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fprintf(stderr, "usage: corvane-agent SCRIPT\n");
        return 2;
    }
    std::ifstream script(argv[1], std::ios::binary);
    if (!script) {
        std::fprintf(stderr, "corvane-agent: cannot read %s\n", argv[1]);
        return 2;
    }
#ifdef CORVANE_TEST_HOOKS
    if (auto status = corvane::agent_standin::run_scenario(script)) return *status;
#endif
    return corvane::agent_standin::run_live();
}
