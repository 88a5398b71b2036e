// corvane: the desktop application. The entry point calls run() and nothing else.
#include <csignal>
#include <malloc.h>

#include "run.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Large answers (image previews, big diffs) come and go; blocks of a megabyte or more are mapped
    // on their own so that freeing them gives the memory back, instead of growing the heap for good.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    corvane::shell::run(argc, argv);
}
