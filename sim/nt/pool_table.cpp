/*
 * Keeps the books on live pool blocks: which addresses are in use, the totals for each tag, which
 * addresses were freed lately, and which allocations are to fail on purpose. An allocation first
 * asks whether it should fail and is then tracked; a free removes the block if the caller's
 * predicate accepts it, and leaves its address among the freed ones. Reports, leak checks and
 * statistics read the same table. One mutex guards all of it and is not recursive, so code that
 * holds it must not call another function that takes it.
 */
#include "pool_table.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "bugcheck.h"
#include "control/pool.h"
#include "km/bugcheck.h"

namespace sim::nt {
namespace {

// Addresses freed recently, so a second free reads as DOUBLE_FREE; older
// ones are forgotten (the quarantine keeps them from reuse about as long).
constexpr size_t kFreedMemory = size_t(1) << 16;

// The three triggers are independent and can be armed together. An attempt hit by several of them
// fails once and is counted once.
struct Injection {
    size_t nth = 0;  // attempts left until the one that fails; 0: off
    size_t every = 0;
    size_t every_count = 0;
    std::map<ULONG, size_t> by_tag;
    size_t injected = 0;
};

// An address is either in blocks or in freed, not in both: tracking a block erases it from freed,
// and removing one adds it there.
struct Table {
    std::mutex lock;
    std::map<uintptr_t, TrackedBlock> blocks;  // by address, for range lookups
    std::map<ULONG, PoolTagStats> stats;
    std::unordered_map<uintptr_t, uint64_t> freed;  // address -> generation of the free
    std::deque<std::pair<uintptr_t, uint64_t>> freed_order;
    uint64_t generation = 0;
    Injection injection;
};

Table& TheTable() {
    static Table* table = new Table;  // outlives every static that frees pool
    return *table;
}

// The caller holds the lock. A tag's first use creates a zeroed entry, which stays after its last
// block is freed, so the totals survive.
PoolTagStats& StatsLocked(Table& table, ULONG tag) {
    auto [it, inserted] = table.stats.try_emplace(tag, PoolTagStats{tag, 0, 0, 0, 0});
    return it->second;
}

std::string Line(const TrackedBlock& block) {
    char text[128];
    std::snprintf(text, sizeof text, "%s %zu bytes at %p%s",
                  block.contiguous ? "contiguous" : TagText(block.tag).c_str(), block.size, block.address,
                  block.paged ? " (paged)" : "");
    return text;
}

}  // namespace

// Every armed counter advances on each call, even when another trigger has already decided the
// failure. With nth at 3, two calls pass, the third fails, and the trigger is then off.
bool PoolInjectFailure(ULONG tag) {
    auto& table = TheTable();
    std::lock_guard guard(table.lock);
    auto& injection = table.injection;
    bool fail = false;
    if (injection.nth != 0 && --injection.nth == 0) fail = true;
    if (injection.every != 0 && ++injection.every_count % injection.every == 0) fail = true;
    if (auto it = injection.by_tag.find(tag); it != injection.by_tag.end() && it->second > 0) {
        if (--it->second == 0) injection.by_tag.erase(it);
        fail = true;
    }
    if (fail) ++injection.injected;
    return fail;
}

void PoolTrack(const TrackedBlock& block) {
    auto& table = TheTable();
    std::lock_guard guard(table.lock);
    auto address = reinterpret_cast<uintptr_t>(block.address);
    table.blocks.emplace(address, block);
    table.freed.erase(address);
    auto& stats = StatsLocked(table, block.tag);
    ++stats.allocations;
    ++stats.outstanding_blocks;
    stats.outstanding_bytes += block.size;
}

// The block is copied out before the predicate runs, so a refusing caller can still name its tag.
// The predicate runs under the table lock and must not call back into this table.
PoolRemoval PoolRemove(const void* address, const std::function<bool(const TrackedBlock&)>& accept,
                       TrackedBlock* block) {
    auto& table = TheTable();
    std::lock_guard guard(table.lock);
    auto key = reinterpret_cast<uintptr_t>(address);
    auto it = table.blocks.find(key);
    if (it == table.blocks.end()) return table.freed.count(key) ? PoolRemoval::WasFreed : PoolRemoval::Unknown;
    *block = it->second;
    if (!accept(it->second)) return PoolRemoval::Refused;
    table.blocks.erase(it);
    auto& stats = StatsLocked(table, block->tag);
    ++stats.frees;
    --stats.outstanding_blocks;
    stats.outstanding_bytes -= block->size;
    uint64_t generation = ++table.generation;
    table.freed[key] = generation;
    table.freed_order.emplace_back(key, generation);
    // An address can be queued more than once. If it was freed as generation 5, reused and freed
    // again as 9, dropping the old entry must not forget the newer free, hence the comparison of
    // generations.
    if (table.freed_order.size() > kFreedMemory) {
        auto [old, old_generation] = table.freed_order.front();
        table.freed_order.pop_front();
        if (auto f = table.freed.find(old); f != table.freed.end() && f->second == old_generation) table.freed.erase(f);
    }
    return PoolRemoval::Removed;
}

std::optional<TrackedBlock> PoolBlockContaining(const void* address, size_t length) {
    auto& table = TheTable();
    std::lock_guard guard(table.lock);
    auto key = reinterpret_cast<uintptr_t>(address);
    // The first block that starts after the address; the one before it is the only candidate that
    // can contain it.
    auto it = table.blocks.upper_bound(key);
    if (it == table.blocks.begin()) return std::nullopt;
    --it;
    const auto& block = it->second;
    // A zero-size block holds no byte, but its address is still its own.
    size_t extent = std::max<size_t>(block.size, 1);
    // Subtracting instead of adding keeps a huge length from wrapping. In a 32-byte block, offset
    // 16 with length 16 fits and length 17 does not.
    if (key - it->first >= extent || length > extent - (key - it->first)) return std::nullopt;
    return block;
}

}  // namespace sim::nt

namespace sim {

// The lowest byte comes first, so 0x31676154 reads "Tag1". Unprintable bytes stay dots, and tag 0
// gives four of them.
std::string TagText(ULONG tag) {
    std::string text(4, '.');
    for (int i = 0; i < 4; ++i) {
        char c = char((tag >> (8 * i)) & 0xFF);
        if (c >= 0x20 && c < 0x7F) text[size_t(i)] = c;
    }
    return text;
}

std::vector<PoolTagStats> PoolStats() {
    auto& table = nt::TheTable();
    std::lock_guard guard(table.lock);
    std::vector<PoolTagStats> stats;
    for (const auto& [tag, entry] : table.stats) stats.push_back(entry);
    return stats;
}

PoolTagStats PoolStatsFor(ULONG tag) {
    auto& table = nt::TheTable();
    std::lock_guard guard(table.lock);
    auto it = table.stats.find(tag);
    return it == table.stats.end() ? PoolTagStats{tag, 0, 0, 0, 0} : it->second;
}

std::vector<PoolBlock> PoolOutstanding() {
    auto& table = nt::TheTable();
    std::lock_guard guard(table.lock);
    std::vector<PoolBlock> blocks;
    for (const auto& [address, block] : table.blocks)
        blocks.push_back(PoolBlock{block.address, block.size, block.tag, block.paged});
    return blocks;
}

size_t PoolOutstandingBlocks(ULONG tag) { return PoolStatsFor(tag).outstanding_blocks; }

std::string PoolLeakReport() {
    auto& table = nt::TheTable();
    std::lock_guard guard(table.lock);
    std::string report;
    for (const auto& [address, block] : table.blocks) report += nt::Line(block) + "\n";
    return report;
}

// An empty list of tags means blocks of any tag count as leaks.
void PoolCheckNoLeaks(const std::vector<ULONG>& tags) {
    // The bug-check text is short; the first few blocks name the culprit.
    constexpr size_t kListed = 8;
    std::string listed;
    size_t leaked = 0;
    {
        auto& table = nt::TheTable();
        std::lock_guard guard(table.lock);
        for (const auto& [address, block] : table.blocks) {
            if (!tags.empty() && std::find(tags.begin(), tags.end(), block.tag) == tags.end()) continue;
            // Counts each leak but describes the first eight: 11 leaks give eight entries and "and
            // 3 more".
            if (leaked++ < kListed) listed += (listed.empty() ? "" : "; ") + nt::Line(block);
        }
    }
    if (leaked == 0) return;
    if (leaked > kListed) listed += "; and " + std::to_string(leaked - kListed) + " more";
    // Raised after the scope above has released the table lock.
    nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "POOL_LEAK_AT_UNLOAD",
                 std::to_string(leaked) + " blocks outstanding: " + listed, 0x62, leaked);
}

// 1 fails the very next attempt, whatever its tag; 0 disarms the trigger.
void PoolFailNth(size_t n) {
    auto& table = nt::TheTable();
    std::lock_guard guard(table.lock);
    table.injection.nth = n;
}

// Counting restarts here, so 3 fails the third, sixth and ninth attempts from now on; 0 turns it
// off.
void PoolFailEvery(size_t n) {
    auto& table = nt::TheTable();
    std::lock_guard guard(table.lock);
    table.injection.every = n;
    table.injection.every_count = 0;
}

// The count replaces what was left for this tag instead of adding to it.
void PoolFailTag(ULONG tag, size_t count) {
    auto& table = nt::TheTable();
    std::lock_guard guard(table.lock);
    if (count == 0)
        table.injection.by_tag.erase(tag);
    else
        table.injection.by_tag[tag] = count;
}

// Also sets the number of injected failures back to zero, so read it before the reset.
void PoolResetFailures() {
    auto& table = nt::TheTable();
    std::lock_guard guard(table.lock);
    table.injection = nt::Injection{};
}

size_t PoolInjectedFailures() {
    auto& table = nt::TheTable();
    std::lock_guard guard(table.lock);
    return table.injection.injected;
}

}  // namespace sim
