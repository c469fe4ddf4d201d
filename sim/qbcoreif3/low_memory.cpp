/*
 * Maps private anonymous memory that ends within the first 4 GiB, and unmaps it given the same
 * size.
 */
#include "low_memory.h"

#include <sys/mman.h>

namespace qcif {

void* AllocateLow(std::size_t bytes) {
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    // The end may equal 4 GiB but not pass it.
    if (reinterpret_cast<uintptr_t>(block) + bytes > 0x100000000ull) {
        munmap(block, bytes);
        return nullptr;
    }
    return block;  // anonymous pages come zeroed
}

void FreeLow(void* block, std::size_t bytes) { munmap(block, bytes); }

}  // namespace qcif
