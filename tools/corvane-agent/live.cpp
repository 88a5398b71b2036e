#include "live.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "lib/json.h"

namespace corvane::agent_standin {

int run_live() {
    std::string line;
    bool started = false;
    while (std::getline(std::cin, line)) {
        FreeJson command;
        try {
            command = FreeJson::parse(line);
        } catch (...) {
            continue;
        }
        const std::string type = command.value("type", "");
        if (type == "shutdown") return 0;
        if (type == "start" && !started) {
            started = true;
            std::fputs("{\"type\":\"ready\"}\n", stdout);
            std::fflush(stdout);
        }
    }
    return 0;
}

}  // namespace corvane::agent_standin
