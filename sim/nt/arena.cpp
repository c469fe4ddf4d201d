/*
 * Hands out blocks of memory from one fixed-size mapping of an in-memory file, and tracks each
 * block by its offset from the mapping's base. Requests up to the largest small class come from
 * per-class free lists carved out of single pages; larger or constrained ones get whole page runs
 * from TakeRunLocked, which reuses free runs before raising the high-water mark. Free fills and
 * poisons a block and queues it, and only when the queue grows too large does ReleaseLocked make
 * the oldest blocks reusable. An offset equal to kSize means no place was found. Functions ending
 * in Locked expect the caller to hold lock_.
 */
#include "arena.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef SIM_NT_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace sim::nt {
namespace {

// Small blocks come in these sizes, carved from single pages; larger blocks
// are page runs.
constexpr std::array<size_t, 24> kSmallClasses = {16,  32,  48,  64,  80,  96,  112, 128,  160,  192,  224,  256,
                                                  320, 384, 448, 512, 640, 768, 896, 1024, 1280, 1536, 1792, 2048};
static_assert(kSmallClasses.back() == Arena::kLargestSmallBlock);

constexpr uint8_t kFreedFill = 0xDD;
// Freed blocks wait here before reuse, so a stale pointer meets the freed
// pattern (or ASan) rather than somebody else's new block.
constexpr size_t kQuarantineBytes = size_t(8) << 20;
// Page runs at least this large give their pages back when they leave the
// quarantine (the file keeps its size; the pages read as zero until reused).
constexpr size_t kReleaseBytes = size_t(64) << 10;
// The leak checker scans arena pages handed out so far, in steps of this.
constexpr size_t kCoverStep = size_t(1) << 20;

// Uses division rather than a bit mask, so the unit need not be a power of two, only nonzero.
// RoundUp(4097, 4096) gives 8192, and exact multiples stay as they are.
constexpr size_t RoundUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

// Index of the smallest class that holds the request, found by binary search, so the table must
// stay sorted. Zero bytes count as one and take class 0; 100 bytes take index 6 (112); 2049 gives
// -1, which sends the caller to page runs.
int SmallClassFor(size_t bytes) {
    auto it = std::lower_bound(kSmallClasses.begin(), kSmallClasses.end(), std::max<size_t>(bytes, 1));
    return it == kSmallClasses.end() ? -1 : int(it - kSmallClasses.begin());
}

Arena* g_arena = nullptr;  // for the fork handler, which must not wait on Instance()

[[noreturn]] void ArenaFailure(const char* what) {
    std::perror(what);
    std::abort();
}

}  // namespace

void PoisonArena(const void* address, size_t length) {
#ifdef SIM_NT_ASAN
    ASAN_POISON_MEMORY_REGION(address, length);
#else
    (void)address;
    (void)length;
#endif
}

void UnpoisonArena(const void* address, size_t length) {
#ifdef SIM_NT_ASAN
    ASAN_UNPOISON_MEMORY_REGION(address, length);
#else
    (void)address;
    (void)length;
#endif
}

// The fork handler takes no argument, so g_arena is set before the handler is registered.
Arena& Arena::Instance() {
    // Never destroyed: blocks may be freed while other statics go away.
    static Arena* arena = [] {
        g_arena = new Arena;
        pthread_atfork(nullptr, nullptr, &Arena::AfterForkInChild);
        return g_arena;
    }();
    return *arena;
}

Arena::Arena() : small_free_(kSmallClasses.size()) {
    fd_ = memfd_create("sim-kernel-arena", MFD_CLOEXEC);
    if (fd_ < 0) ArenaFailure("kernel arena: memfd_create");
    if (ftruncate(fd_, off_t(kSize)) != 0) ArenaFailure("kernel arena: ftruncate");
    void* base = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd_, 0);
    if (base == MAP_FAILED) ArenaFailure("kernel arena: mmap");
    base_ = static_cast<uint8_t*>(base);
}

// MAP_FIXED puts the new mapping exactly over the old one, so pointers into the arena taken before
// the fork stay valid in the child.
void Arena::AfterForkInChild() {
    Arena& arena = *g_arena;
    // The shared mapping becomes a copy-on-write copy at the same address.
    if (mmap(arena.base_, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_NORESERVE, arena.fd_, 0) ==
        MAP_FAILED)
        ArenaFailure("kernel arena: private copy after fork");
    arena.forked_copy_ = true;
}

bool Arena::Contains(const void* address, size_t length) const {
    auto start = reinterpret_cast<uintptr_t>(address);
    auto base = reinterpret_cast<uintptr_t>(base_);
    // Written with subtractions so that a huge length cannot wrap around. An empty range just past
    // the last byte still counts as inside.
    return start >= base && start - base <= kSize && length <= kSize - (start - base);
}

// True when at least one byte of the range lies in the arena, where Contains wants all of them. A
// zero length is treated as one byte.
bool Arena::Touches(const void* address, size_t length) const {
    auto start = reinterpret_cast<uintptr_t>(address);
    auto base = reinterpret_cast<uintptr_t>(base_);
    length = std::max<size_t>(length, 1);
    uintptr_t last = start + (length - 1);
    if (last < start) last = UINTPTR_MAX;  // a wrapping range reaches the top of the address space
    return start < base + kSize && last >= base;
}

void* Arena::AllocateBlock(size_t bytes, size_t* capacity) {
    std::lock_guard guard(lock_);
    int size_class = SmallClassFor(bytes);
    if (size_class < 0) {
        // Tested before rounding, so RoundUp cannot overflow.
        if (bytes > kSize) return nullptr;
        size_t run = RoundUp(bytes, kPageSize);
        size_t offset = TakeRunLocked(run, PageConstraint{});
        if (offset == kSize) return nullptr;
        runs_.emplace(offset, run);
        UnpoisonArena(base_ + offset, run);
        *capacity = run;
        return base_ + offset;
    }
    size_t block = kSmallClasses[size_t(size_class)];
    auto& free_list = small_free_[size_t(size_class)];
    if (free_list.empty()) {
        size_t page = TakeRunLocked(kPageSize, PageConstraint{});
        if (page == kSize) return nullptr;
        small_pages_[page / kPageSize] = size_class;
        // The whole page starts poisoned and each block is opened only when handed out. A tail too
        // short for another block therefore stays poisoned.
        PoisonArena(base_ + page, kPageSize);
        // Lowest address first out.
        for (size_t n = kPageSize / block; n-- > 0;) free_list.push_back(page + n * block);
    }
    size_t offset = free_list.back();
    free_list.pop_back();
    UnpoisonArena(base_ + offset, block);
    *capacity = block;
    return base_ + offset;
}

void* Arena::AllocatePages(size_t bytes, const PageConstraint& constraint) {
    if (bytes == 0 || bytes > kSize) return nullptr;
    std::lock_guard guard(lock_);
    size_t run = RoundUp(bytes, kPageSize);
    size_t offset = TakeRunLocked(run, constraint);
    if (offset == kSize) return nullptr;
    runs_.emplace(offset, run);
    UnpoisonArena(base_ + offset, run);
    return base_ + offset;
}

void Arena::Free(void* address) {
    std::lock_guard guard(lock_);
    Freed freed{OffsetOf(address), -1, 0};
    // Only the exact start of a run matches. Erasing the entry makes a second Free of the same run
    // end in the abort below, as long as the run has not been handed out again. In a small page
    // the offset must be a multiple of the block size: with 48-byte blocks, 96 passes and 100
    // aborts.
    if (auto run = runs_.find(freed.offset); run != runs_.end()) {
        freed.bytes = run->second;
        runs_.erase(run);
    } else if (auto page = small_pages_.find(freed.offset / kPageSize);
               page != small_pages_.end() && (freed.offset % kPageSize) % kSmallClasses[size_t(page->second)] == 0) {
        freed.size_class = page->second;
        freed.bytes = kSmallClasses[size_t(page->second)];
    } else {
        // The pool and contiguous layers hand back only what they were given.
        std::fprintf(stderr, "kernel arena: %p is not a block of the arena\n", address);
        std::abort();
    }
    // Parts of the block may have been poisoned while it was in use, and the fill would then trip
    // ASan.
    UnpoisonArena(address, freed.bytes);
    std::memset(address, kFreedFill, freed.bytes);
    PoisonArena(address, freed.bytes);
    quarantine_.push_back(freed);
    quarantine_bytes_ += freed.bytes;
    // A block larger than the whole quarantine pushes out everything before it and then itself, so
    // it is reusable at once.
    while (quarantine_bytes_ > kQuarantineBytes) {
        Freed oldest = quarantine_.front();
        quarantine_.pop_front();
        quarantine_bytes_ -= oldest.bytes;
        ReleaseLocked(oldest);
    }
}

void Arena::ReleaseLocked(const Freed& freed) {
    if (freed.size_class >= 0) {
        small_free_[size_t(freed.size_class)].push_back(freed.offset);
        return;
    }
    if (freed.bytes >= kReleaseBytes)
        fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(freed.offset), off_t(freed.bytes));
    ReleaseRunLocked(freed.offset, freed.bytes);
}

// First fit by address, then fresh space above the high-water mark. Constraints are in physical
// addresses, which are kPhysicalBase plus the offset.
size_t Arena::TakeRunLocked(size_t bytes, const PageConstraint& constraint) {
    // The lowest offset in [start, end) where `bytes` fit the constraint.
    auto place = [&](size_t start, size_t end) -> size_t {
        if (constraint.lowest_physical > kPhysicalBase)
            start = std::max(start, size_t(RoundUp(size_t(constraint.lowest_physical - kPhysicalBase), kPageSize)));
        if (constraint.boundary != 0) {
            ULONGLONG first = kPhysicalBase + start;
            // With a 0x10000 boundary, 0x4000 bytes at a physical address ending in E000 would
            // cross it, so the start moves up by 0x2000. The second check rejects requests longer
            // than the boundary itself.
            if (first / constraint.boundary != (first + bytes - 1) / constraint.boundary)
                start = size_t(RoundUp(size_t(first), size_t(constraint.boundary)) - kPhysicalBase);
            first = kPhysicalBase + start;
            if (first / constraint.boundary != (first + bytes - 1) / constraint.boundary) return kSize;
        }
        // The adjustments above may have moved start past end, so that is tested before the
        // unsigned subtraction.
        if (start > end || bytes > end - start) return kSize;
        if (constraint.highest_physical < kPhysicalBase + start + bytes - 1) return kSize;
        return start;
    };
    for (auto it = free_runs_.begin(); it != free_runs_.end(); ++it) {
        size_t run_start = it->first;
        size_t run_end = it->first + it->second;
        size_t offset = place(run_start, run_end);
        if (offset == kSize) continue;
        free_runs_.erase(it);
        if (offset > run_start) free_runs_.emplace(run_start, offset - run_start);
        if (offset + bytes < run_end) free_runs_.emplace(offset + bytes, run_end - (offset + bytes));
        return offset;
    }
    size_t offset = place(high_water_, kSize);
    if (offset == kSize) return kSize;
    size_t gap_start = high_water_;
    high_water_ = offset + bytes;
    // Space skipped to meet the constraint becomes an ordinary free run instead of being lost.
    if (offset > gap_start) {
        PoisonArena(base_ + gap_start, offset - gap_start);
        ReleaseRunLocked(gap_start, offset - gap_start);
    }
    CoverLocked(high_water_);
    return offset;
}

// Joins the run with free neighbours on both sides: releasing 0x2000-0x3000 between free runs
// 0x1000-0x2000 and 0x3000-0x4000 leaves one run of 0x3000 bytes at 0x1000.
void Arena::ReleaseRunLocked(size_t offset, size_t bytes) {
    size_t end = offset + bytes;
    auto next = free_runs_.lower_bound(offset);
    if (next != free_runs_.end() && next->first == end) {
        end += next->second;
        next = free_runs_.erase(next);
    }
    if (next != free_runs_.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == offset) {
            offset = previous->first;
            free_runs_.erase(previous);
        }
    }
    // A run that reaches the top lowers the mark instead of being stored, so no free run ever ends
    // at high_water_.
    if (end == high_water_) {
        high_water_ = offset;
        return;
    }
    free_runs_.emplace(offset, end - offset);
}

void Arena::CoverLocked(size_t end_offset) {
#ifdef SIM_NT_ASAN
    // Blocks of the arena hold pointers to heap objects; the leak checker
    // must see them as roots.
    size_t covered = std::min(RoundUp(end_offset, kCoverStep), kSize);
    // covered_ only grows, so no region is registered twice when the mark falls and rises again.
    if (covered > covered_) {
        __lsan_register_root_region(base_ + covered_, covered - covered_);
        covered_ = covered;
    }
#else
    (void)end_offset;
#endif
}

}  // namespace sim::nt
