#pragma once
// Memory below 4 GiB for the engine's objects whose address is a handle of
// the exported interface (a 32-bit word, as in the 32-bit engine).
#include <cstddef>
#include <new>

void* low_allocate(std::size_t bytes);  // throws std::bad_alloc when none is left
void low_free(void* block, std::size_t bytes);
// Blocks handed out and not yet freed.
std::size_t low_heap_live_blocks();

// A base whose objects (and its derived classes') live below 4 GiB.
struct low_heap_object {
    static void* operator new(std::size_t bytes) { return low_allocate(bytes); }
    static void operator delete(void* block, std::size_t bytes) { low_free(block, bytes); }
};
