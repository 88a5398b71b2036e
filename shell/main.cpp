// corvane: the desktop application. The entry point calls run() and nothing else.
#include <csignal>

#include "run.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    corvane::shell::run(argc, argv);
}
