#pragma once
// Inside the stand-in: the kernel arena. One memory file, mapped once as
// kernel space; every pool block and every contiguous block lies in it, and a
// user view is a second mapping of its pages. Physical (bus) addresses are
// offsets in the file above kPhysicalBase, so all of them lie below 4 GiB.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ntdef.h"

#if defined(__SANITIZE_ADDRESS__)
#define SIM_NT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_NT_ASAN 1
#endif
#endif

namespace sim::nt {

// Tells AddressSanitizer which arena bytes may be touched; no-ops otherwise.
void PoisonArena(const void* address, size_t length);
void UnpoisonArena(const void* address, size_t length);

struct PageConstraint {
    ULONGLONG lowest_physical = 0;       // first acceptable bus address
    ULONGLONG highest_physical = ~0ull;  // last acceptable bus address (inclusive)
    ULONGLONG boundary = 0;              // the run must not cross a multiple of this (0: none)
};

class Arena {
public:
    static constexpr size_t kSize = size_t(2) << 30;  // sparse: pages commit on first touch
    static constexpr size_t kPageSize = 0x1000;
    static constexpr ULONGLONG kPhysicalBase = 0x10000000;
    static constexpr size_t kLargestSmallBlock = 2048;

    static Arena& Instance();

    uint8_t* Base() const { return base_; }
    int File() const { return fd_; }
    // True when [address, address + length) lies wholly in the arena.
    bool Contains(const void* address, size_t length) const;
    // True when the range shares a byte with the arena.
    bool Touches(const void* address, size_t length) const;
    size_t OffsetOf(const void* address) const { return size_t(static_cast<const uint8_t*>(address) - base_); }

    // A block of at least `bytes` (16-byte aligned; page aligned when it is a
    // page run); its capacity is written to *capacity. Null when the arena is
    // full. The bytes are addressable and their contents unspecified.
    void* AllocateBlock(size_t bytes, size_t* capacity);
    // A page run whose bus addresses satisfy the constraint; null when none.
    void* AllocatePages(size_t bytes, const PageConstraint& constraint);
    // Returns a block or page run: filled with the freed pattern, made
    // unaddressable, and kept out of reuse for a while (quarantine).
    void Free(void* address);

    // True in a child made by fork(): its arena is a private copy (so the
    // child cannot write into its parent's kernel memory), and the file no
    // longer holds what the child sees, so no user view can be made there.
    bool IsForkedCopy() const { return forked_copy_; }

private:
    Arena();
    struct Freed {
        size_t offset;
        int size_class;  // -1: page run
        size_t bytes;
    };
    size_t TakeRunLocked(size_t bytes, const PageConstraint& constraint);  // offset, or kSize when none
    void ReleaseRunLocked(size_t offset, size_t bytes);
    void ReleaseLocked(const Freed& freed);
    void CoverLocked(size_t end_offset);
    static void AfterForkInChild();

    int fd_ = -1;
    uint8_t* base_ = nullptr;
    bool forked_copy_ = false;
    std::mutex lock_;
    size_t high_water_ = 0;                        // pages above it were never handed out
    size_t covered_ = 0;                           // arena bytes registered with the leak checker
    std::map<size_t, size_t> free_runs_;           // offset -> bytes, coalesced
    std::map<size_t, size_t> runs_;                // page runs handed out: offset -> bytes
    std::unordered_map<size_t, int> small_pages_;  // page index -> size class carved from it
    std::vector<std::vector<size_t>> small_free_;  // per size class: free block offsets
    std::deque<Freed> quarantine_;
    size_t quarantine_bytes_ = 0;
};

}  // namespace sim::nt
