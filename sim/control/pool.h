#pragma once
// Test control of the executive pool: accounting per tag, leak report and
// allocation-failure injection.
#include <cstddef>
#include <string>
#include <vector>

#include "ntdef.h"

namespace sim {

// "UNI1" -> the ULONG tag whose bytes in memory read "UNI1".
constexpr ULONG Tag(const char (&text)[5]) {
    return ULONG(UCHAR(text[0])) | ULONG(UCHAR(text[1])) << 8 | ULONG(UCHAR(text[2])) << 16 |
           ULONG(UCHAR(text[3])) << 24;
}
std::string TagText(ULONG tag);

struct PoolTagStats {
    ULONG tag;
    size_t allocations;  // successful allocations so far
    size_t frees;
    size_t outstanding_blocks;
    size_t outstanding_bytes;
};

struct PoolBlock {
    const void* address;
    size_t size;
    ULONG tag;
    bool paged;
};

std::vector<PoolTagStats> PoolStats();
PoolTagStats PoolStatsFor(ULONG tag);
std::vector<PoolBlock> PoolOutstanding();  // every block not yet freed
size_t PoolOutstandingBlocks(ULONG tag);
// Text of the outstanding blocks, one line each ("UNI1 64 bytes at 0x...").
std::string PoolLeakReport();
// Bug-checks POOL_LEAK_AT_UNLOAD when a block of one of the tags is
// outstanding (all tags when the list is empty).
void PoolCheckNoLeaks(const std::vector<ULONG>& tags = {});

// Failure injection: the allocation that would be the Nth from now (1 = the
// next one) fails, or every Nth, or the next `count` of one tag. Contiguous
// memory counts as an allocation with tag 0.
void PoolFailNth(size_t n);
void PoolFailEvery(size_t n);
void PoolFailTag(ULONG tag, size_t count = 1);
void PoolResetFailures();
size_t PoolInjectedFailures();  // failures injected since the last reset

// Resets failure injection when the scope ends, so a failing test cannot
// leak a fault into the next one.
class PoolFaultScope {
public:
    PoolFaultScope() = default;
    ~PoolFaultScope() { PoolResetFailures(); }
    PoolFaultScope(const PoolFaultScope&) = delete;
    PoolFaultScope& operator=(const PoolFaultScope&) = delete;
};

// The kernel arena: every pool block and every contiguous block lies in it.
bool IsKernelAddress(const void* address, size_t length = 1);

}  // namespace sim
