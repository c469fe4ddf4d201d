// Physically contiguous memory: zero-filled page runs of the kernel arena
// whose bus range satisfies the caller's limits. Tracked with the pool
// (tag 0), so failure injection and the leak report cover it.
#include <cstdio>
#include <cstring>
#include <string>

#include "arena.h"
#include "bugcheck.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/memory.h"
#include "pool_table.h"

extern "C" {

PVOID NTAPI MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                                   PHYSICAL_ADDRESS HighestAcceptableAddress,
                                                   PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                                   MEMORY_CACHING_TYPE CacheType) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "MmAllocateContiguousMemorySpecifyCache");
    (void)CacheType;  // one kind of memory here
    if (NumberOfBytes == 0) return nullptr;
    // Asked before the arena is touched, so an injected failure has nothing to undo.
    if (sim::nt::PoolInjectFailure(0)) return nullptr;
    // Both limits are inclusive and a boundary of 0 means none. Bus addresses start at 0x10000000,
    // so a highest address of 0x0FFFFFFF can never be met and gives null.
    sim::nt::PageConstraint constraint;
    constraint.lowest_physical = ULONGLONG(LowestAcceptableAddress.QuadPart);
    constraint.highest_physical = ULONGLONG(HighestAcceptableAddress.QuadPart);
    constraint.boundary = ULONGLONG(BoundaryAddressMultiple.QuadPart);
    void* block = sim::nt::Arena::Instance().AllocatePages(NumberOfBytes, constraint);
    if (!block) return nullptr;
    // The arena leaves contents unspecified, so the whole run is cleared, not just the request:
    // 0x1801 bytes clear 0x2000.
    std::memset(block, 0, ROUND_TO_PAGES(NumberOfBytes));
    // Records the size asked for, not the rounded one, and marks the block contiguous, which
    // MmFreeContiguousMemory tests.
    sim::nt::PoolTrack(sim::nt::TrackedBlock{block, NumberOfBytes, 0, false, true});
    return block;
}

PVOID NTAPI MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress) {
    // One zero serves twice: as the lowest address and as the absent boundary.
    PHYSICAL_ADDRESS none;
    none.QuadPart = 0;
    return MmAllocateContiguousMemorySpecifyCache(NumberOfBytes, none, HighestAcceptableAddress, none, MmCached);
}

VOID NTAPI MmFreeContiguousMemory(PVOID BaseAddress) {
    sim::nt::RequireIrqlAtMost(APC_LEVEL, "MmFreeContiguousMemory");
    sim::nt::TrackedBlock block{};
    // The predicate refuses ordinary pool blocks. The record goes before the pages do, because
    // freed pages can be handed out and tracked again.
    auto removal = sim::nt::PoolRemove(
        BaseAddress, [](const sim::nt::TrackedBlock& candidate) { return candidate.contiguous; }, &block);
    if (removal != sim::nt::PoolRemoval::Removed) {
        char text[128];
        std::snprintf(text, sizeof text, "MmFreeContiguousMemory of %p, which is %s", BaseAddress,
                      removal == sim::nt::PoolRemoval::WasFreed  ? "freed already"
                      : removal == sim::nt::PoolRemoval::Refused ? "a pool block"
                                                                 : "not contiguous memory");
        // Does not return, so only a block whose record was just removed reaches the arena's Free.
        // A refused pool block and an unknown address share one rule name; the text tells them
        // apart.
        sim::nt::BugCheck(BAD_POOL_CALLER,
                          removal == sim::nt::PoolRemoval::WasFreed ? "DOUBLE_FREE" : "FREE_UNKNOWN_CONTIGUOUS", text,
                          0x99, ULONG_PTR(BaseAddress));
    }
    sim::nt::Arena::Instance().Free(BaseAddress);
}

}  // extern "C"
