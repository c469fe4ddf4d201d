#pragma once
// Inside the stand-in: the side table of outstanding pool and contiguous
// blocks, their statistics per tag and the failure injection. The table only
// records; the verifier rules are applied by its callers (pool.cpp,
// contiguous.cpp), which bug-check outside its lock.
#include <cstddef>
#include <functional>
#include <optional>

#include "ntdef.h"

namespace sim::nt {

struct TrackedBlock {
    void* address;
    size_t size;  // bytes the caller asked for
    ULONG tag;    // 0 for contiguous memory
    bool paged;
    bool contiguous;
};

// Counts an allocation attempt of `tag`; true when an injected failure hits it.
bool PoolInjectFailure(ULONG tag);

void PoolTrack(const TrackedBlock& block);

enum class PoolRemoval {
    Removed,   // *block is what was removed
    Refused,   // `accept` said no; *block is the outstanding block, left in place
    WasFreed,  // not outstanding, freed earlier
    Unknown,   // never handed out (or freed too long ago to remember)
};
// Removes the outstanding block that starts at `address` if `accept` approves
// it. `accept` runs under the table lock and must not call back.
PoolRemoval PoolRemove(const void* address, const std::function<bool(const TrackedBlock&)>& accept,
                       TrackedBlock* block);

// The outstanding block that holds the whole range, if any.
std::optional<TrackedBlock> PoolBlockContaining(const void* address, size_t length);

}  // namespace sim::nt
