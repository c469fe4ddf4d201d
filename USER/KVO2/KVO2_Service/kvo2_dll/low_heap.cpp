#include "low_heap.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace {

// Small blocks come from 1 MiB pieces of low memory, one free queue per
// 16-byte size class; larger ones get pages of their own. Pieces are kept
// for the process's life. A freed block is handed out again only after
// `reuse_distance` later frees of its size, so that a handle a client still
// holds after its object went does not name a new object at once (an
// instance re-made after a clock-mode change gets a new handle).
constexpr std::size_t granule = 16;
constexpr std::size_t largest_small = 4096;
constexpr std::size_t piece_bytes = 1 << 20;
constexpr std::size_t reuse_distance = 64;

struct free_block {
    free_block* next;
};

struct free_queue {
    free_block* head = nullptr;  // freed longest ago
    free_block* tail = nullptr;
    std::size_t length = 0;
};

struct heap {
    std::mutex lock;
    std::array<free_queue, largest_small / granule + 1> free_queues{};
    char* piece = nullptr;
    std::size_t piece_left = 0;
    std::size_t live = 0;
};

// Nothing to destroy: objects may still be freed during static teardown,
// and the module's copy goes with the module when it is unloaded.
static_assert(std::is_trivially_destructible_v<heap>);
heap& the_heap() {
    static heap h;
    return h;
}

void* map_low(std::size_t bytes) {
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    if (reinterpret_cast<uintptr_t>(block) + bytes > 0x100000000ull) {
        munmap(block, bytes);
        return nullptr;
    }
    return block;
}

std::size_t rounded(std::size_t bytes) { return (bytes + granule - 1) / granule * granule; }

}  // namespace

void* low_allocate(std::size_t bytes) {
    const std::size_t size = rounded(bytes ? bytes : 1);
    heap& h = the_heap();
    if (size > largest_small) {
        void* block = map_low(size);
        if (!block) throw std::bad_alloc();
        std::lock_guard guard(h.lock);
        ++h.live;
        return block;
    }
    std::lock_guard guard(h.lock);
    free_queue& queue = h.free_queues[size / granule];
    void* block = queue.head;
    if (queue.length > reuse_distance) {
        queue.head = queue.head->next;
        if (!queue.head) queue.tail = nullptr;
        --queue.length;
    } else {
        if (h.piece_left < size) {
            h.piece = static_cast<char*>(map_low(piece_bytes));
            h.piece_left = h.piece ? piece_bytes : 0;
            if (!h.piece) throw std::bad_alloc();
        }
        block = h.piece;
        h.piece += size;
        h.piece_left -= size;
    }
    ++h.live;
    return block;
}

void low_free(void* block, std::size_t bytes) {
    if (!block) return;
    const std::size_t size = rounded(bytes ? bytes : 1);
    heap& h = the_heap();
    if (size > largest_small) {
        munmap(block, size);
        std::lock_guard guard(h.lock);
        --h.live;
        return;
    }
    std::lock_guard guard(h.lock);
    auto* freed = static_cast<free_block*>(block);
    freed->next = nullptr;
    free_queue& queue = h.free_queues[size / granule];
    if (queue.tail)
        queue.tail->next = freed;
    else
        queue.head = freed;
    queue.tail = freed;
    ++queue.length;
    --h.live;
}

std::size_t low_heap_live_blocks() {
    heap& h = the_heap();
    std::lock_guard guard(h.lock);
    return h.live;
}
