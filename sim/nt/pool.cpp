// Executive pool over the kernel arena. Blocks are not zeroed (they come
// filled with 0xCD, so a read of uninitialised pool shows), each carries a
// tail redzone checked at free, and the verifier's pool rules bug-check with
// the rule's name. The first bug-check parameter classifies the fault as the
// platform's BAD_POOL_CALLER does.
#include <cstdio>
#include <cstring>
#include <string>

#include "arena.h"
#include "bugcheck.h"
#include "control/pool.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/pool.h"
#include "pool_table.h"

namespace sim::nt {
namespace {

// Allocate writes these bytes directly after the caller's last byte, so for a 100-byte block they
// sit at offsets 100 to 115, and a change to a single one makes Free report corruption.
constexpr size_t kRedzone = 16;
constexpr uint8_t kRedzoneFill = 0xFD;
constexpr uint8_t kNewFill = 0xCD;

std::string Describe(const void* address, ULONG tag) {
    char text[64];
    std::snprintf(text, sizeof text, "%p (tag %s)", address, TagText(tag).c_str());
    return text;
}

// The redzone is poisoned from the allocation on, so it has to be unpoisoned before this check may
// read it. It is not poisoned again, as Free gives the block back to the arena right afterwards.
bool RedzoneIntact(const uint8_t* redzone) {
    UnpoisonArena(redzone, kRedzone);
    for (size_t i = 0; i < kRedzone; ++i)
        if (redzone[i] != kRedzoneFill) return false;
    return true;
}

// Rule breaches bug-check first; injected failures and lack of room return null after that, so a
// caller that breaks a rule is reported even when its allocation was set to fail.
PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    // Both nonpaged types are treated alike. The flag is kept in the tracked block, because Free
    // must apply the paged IRQL limit without being told the pool type.
    bool paged;
    switch (type) {
    case NonPagedPool:
    case NonPagedPoolNx: paged = false; break;
    case PagedPool: paged = true; break;
    default: NotModelled("ExAllocatePoolWithTag (this pool type)");
    }
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        BugCheck(BAD_POOL_CALLER, "POOL_ALLOCATION_ABOVE_DISPATCH",
                 "pool allocated at IRQL " + std::to_string(irql) + " (tag " + TagText(tag) + ")", 0x08, irql,
                 ULONG_PTR(type), tag);
    // Higher levels were caught above, so this fires at exactly DISPATCH_LEVEL, where paged memory
    // must not be touched because a page fault cannot be serviced.
    if (paged && irql > APC_LEVEL)
        BugCheck(BAD_POOL_CALLER, "PAGED_POOL_AT_DISPATCH",
                 "paged pool allocated at IRQL " + std::to_string(irql) + " (tag " + TagText(tag) + ")", 0x08, irql,
                 ULONG_PTR(type), tag);
    // A zero tag makes the block untraceable.
    if (tag == 0) BugCheck(BAD_POOL_CALLER, "POOL_TAG_ZERO", "pool allocated with tag 0", 0x9B, ULONG_PTR(type), bytes);
    // Asked before the size check and the arena, so a request that would have failed anyway still
    // counts as an attempt.
    if (PoolInjectFailure(tag)) return nullptr;
    // This also keeps the sum below from wrapping: a request of SIZE_MAX bytes plus 16 would come
    // out as 15 and look like a tiny block.
    if (bytes > Arena::kSize) return nullptr;

    size_t capacity = 0;
    auto* block = static_cast<uint8_t*>(Arena::Instance().AllocateBlock(bytes + kRedzone, &capacity));
    if (!block) return nullptr;
    std::memset(block, kNewFill, bytes);
    std::memset(block + bytes, kRedzoneFill, kRedzone);
    // Covers the redzone and whatever capacity is left behind it. It has to follow the fill of the
    // redzone, which writes to the same bytes.
    PoisonArena(block + bytes, capacity - bytes);
    // The recorded size is the caller's, without the redzone: Free finds the redzone at address
    // plus size, and the statistics count requested bytes.
    PoolTrack(TrackedBlock{block, bytes, tag, paged, false});
    return block;
}

// `tag` 0: the caller did not name one (ExFreePool), so it is not checked.
void Free(PVOID address, ULONG tag, const char* routine) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        BugCheck(BAD_POOL_CALLER, "POOL_FREE_ABOVE_DISPATCH",
                 std::string(routine) + " of " + Describe(address, tag) + " at IRQL " + std::to_string(irql), 0x09,
                 irql, ULONG_PTR(address));
    // Set by the predicate below while PoolRemove runs, and read only when the removal comes back
    // as Refused.
    enum class Refusal { None, Contiguous, WrongTag, PagedAtDispatch } refusal = Refusal::None;
    TrackedBlock block{};
    // Lookup, verdict and removal happen under one hold of the table lock, so two threads freeing
    // the same address cannot both succeed. A refused block stays tracked and its memory is left
    // alone.
    PoolRemoval removal = PoolRemove(
        address,
        [&](const TrackedBlock& candidate) {
            // The order picks the report when several rules are broken: contiguous memory is named
            // as such whatever tag was passed, and a wrong tag comes before a wrong IRQL.
            if (candidate.contiguous)
                refusal = Refusal::Contiguous;
            else if (tag != 0 && candidate.tag != tag)
                refusal = Refusal::WrongTag;
            else if (candidate.paged && irql > APC_LEVEL)
                refusal = Refusal::PagedAtDispatch;
            return refusal == Refusal::None;
        },
        &block);
    // The bug-check cases have no break after them and rely on BugCheck not returning; only a
    // removed block may reach the release below.
    switch (removal) {
    case PoolRemoval::WasFreed:
        BugCheck(BAD_POOL_CALLER, "DOUBLE_FREE",
                 std::string(routine) + " of " + Describe(address, tag) + ", which was freed before", 0x07, 0,
                 ULONG_PTR(address));
    case PoolRemoval::Unknown:
        BugCheck(BAD_POOL_CALLER, "FREE_UNKNOWN_POOL",
                 std::string(routine) + " of " + Describe(address, tag) + ", which is not a pool block", 0x99,
                 ULONG_PTR(address));
    case PoolRemoval::Refused:
        switch (refusal) {
        case Refusal::Contiguous:
            BugCheck(BAD_POOL_CALLER, "FREE_UNKNOWN_POOL",
                     std::string(routine) + " of " + Describe(address, tag) +
                         ", which is contiguous memory (MmFreeContiguousMemory frees it)",
                     0x99, ULONG_PTR(address));
        case Refusal::WrongTag:
            BugCheck(
                BAD_POOL_CALLER, "FREE_WRONG_TAG",
                std::string(routine) + " of " + Describe(address, tag) + ", allocated with tag " + TagText(block.tag),
                0x0A, ULONG_PTR(address), tag, block.tag);
        case Refusal::PagedAtDispatch:
            BugCheck(
                BAD_POOL_CALLER, "PAGED_FREE_AT_DISPATCH",
                std::string(routine) + " of paged " + Describe(address, block.tag) + " at IRQL " + std::to_string(irql),
                0x09, irql, ULONG_PTR(address));
        case Refusal::None: break;
        }
        break;
    case PoolRemoval::Removed: break;
    }
    // The table entry is gone by now, so the size comes from the copy PoolRemove made. The redzone
    // is read before the arena gets the block back, since its memory could be reused after that.
    auto* bytes = static_cast<uint8_t*>(address);
    bool intact = RedzoneIntact(bytes + block.size);
    // Released first: the machine stops anyway, and a test that expects the
    // bug check keeps a consistent pool.
    Arena::Instance().Free(address);
    if (!intact)
        BugCheck(BAD_POOL_CALLER, "POOL_CORRUPTION",
                 "the bytes after " + Describe(address, block.tag) + " of " + std::to_string(block.size) +
                     " bytes were overwritten",
                 0x0D, ULONG_PTR(address), block.size, block.tag);
}

}  // namespace
}  // namespace sim::nt

extern "C" {

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return sim::nt::Allocate(PoolType, NumberOfBytes, Tag);
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) { sim::nt::Free(P, Tag, "ExFreePoolWithTag"); }

VOID NTAPI ExFreePool(PVOID P) { sim::nt::Free(P, 0, "ExFreePool"); }

}  // extern "C"
