// Keys and session tokens pass through ordinary C++ containers on their way in and out (the
// parser's buffers for the start line, the strings of the key headers). Every block the C++
// heap takes back is zeroed first, so no freed copy of a key lingers in the runtime's memory.
// Linked into the runtime's executable only.
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <cstring>

void* operator new(std::size_t size) {
    if (size == 0) size = 1;
    for (;;) {
        if (void* block = std::malloc(size)) return block;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void* operator new[](std::size_t size) { return operator new(size); }

void operator delete(void* block) noexcept {
    if (!block) return;
    ::explicit_bzero(block, ::malloc_usable_size(block));
    std::free(block);
}

void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { operator delete(block); }
