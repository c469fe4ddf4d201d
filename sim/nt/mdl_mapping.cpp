// Mapping the pages an MDL describes: into system space (the arena address
// behind them; all memory is one address space here) or into the current
// process as a user view of the arena pages, read-only when asked.
#include <cstdio>
#include <string>

#include "arena.h"
#include "bugcheck.h"
#include "mdl.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/seh.h"
#include "ntstatus.h"
#include "thread.h"
#include "view.h"

namespace sim::nt {
namespace {

// The arena address of the first byte the MDL describes; null when its range
// is not arena memory (directly or through a view of its process).
uint8_t* ArenaAddressOf(const MDL* mdl) {
    auto& arena = Arena::Instance();
    PVOID address = MmGetMdlVirtualAddress(mdl);
    void* kernel = address;
    if (!arena.Contains(address, 1)) {
        PEPROCESS process = mdl->Process ? mdl->Process : CurrentThread().Process;
        kernel = KernelAddressOfView(process, address);
    }
    if (!kernel || !arena.Contains(kernel, mdl->ByteCount)) return nullptr;
    return static_cast<uint8_t*>(kernel);
}

PVOID MapIntoUserMode(PMDL mdl, ULONG priority) {
    RequireIrqlAtMost(APC_LEVEL, "MmMapLockedPagesSpecifyCache (UserMode)");
    uint8_t* kernel = ArenaAddressOf(mdl);
    if (!kernel) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    auto& arena = Arena::Instance();
    size_t first_page = arena.OffsetOf(PAGE_ALIGN(kernel));
    size_t byte_offset = BYTE_OFFSET(kernel);
    size_t length = ROUND_TO_PAGES(byte_offset + mdl->ByteCount);
    ULONG protection = (priority & MdlMappingNoWrite) ? PAGE_READONLY : PAGE_READWRITE;
    void* view = MapView(CurrentThread().Process, first_page, length, protection, ViewKind::LockedPages);
    if (!view) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    return static_cast<uint8_t*>(view) + byte_offset;
}

}  // namespace
}  // namespace sim::nt

extern "C" {

PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                         MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                         ULONG Priority) {
    PMDL mdl = MemoryDescriptorList;
    (void)CacheType;          // one kind of memory here
    (void)BugCheckOnFailure;  // mapping into system space cannot fail here
    if (RequestedAddress) sim::nt::NotModelled("MmMapLockedPagesSpecifyCache (at a requested address)");
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)))
        sim::nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "MDL_NOT_LOCKED",
                          "MmMapLockedPagesSpecifyCache of " + sim::nt::DescribeMdl(mdl) +
                              ", whose pages are neither locked nor nonpaged",
                          ULONG_PTR(mdl));
    if (AccessMode == UserMode) return sim::nt::MapIntoUserMode(mdl, Priority);

    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache");
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return mdl->MappedSystemVa;
    void* system = sim::nt::ArenaAddressOf(mdl);
    if (!system) system = MmGetMdlVirtualAddress(mdl);
    mdl->MappedSystemVa = system;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return system;
}

VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    PMDL mdl = MemoryDescriptorList;
    PEPROCESS process = sim::nt::CurrentThread().Process;
    if (sim::nt::FindView(process, BaseAddress)) {
        sim::nt::RequireIrqlAtMost(APC_LEVEL, "MmUnmapLockedPages (user address)");
        if (sim::nt::UnmapView(process, BaseAddress, sim::nt::ViewKind::LockedPages)) return;
    } else {
        sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "MmUnmapLockedPages");
        if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) && BaseAddress == mdl->MappedSystemVa) {
            mdl->MdlFlags &= CSHORT(~MDL_MAPPED_TO_SYSTEM_VA);
            return;
        }
        // The address of a nonpaged MDL was never a mapping of its own.
        if ((mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) && BaseAddress == mdl->MappedSystemVa) return;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%p", BaseAddress);
    sim::nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "UNMAP_NOT_MAPPED",
                      std::string("MmUnmapLockedPages of ") + text + ", which is not a mapping of " +
                          sim::nt::DescribeMdl(mdl) + " in the current process",
                      ULONG_PTR(BaseAddress), ULONG_PTR(mdl));
}

}  // extern "C"
