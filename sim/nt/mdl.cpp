// Memory descriptor lists: allocation, building for nonpaged memory, probing
// and locking, unlocking. The MDL records the range and its state flags; the
// pages themselves need no pinning here (arena pages never move).
#include <cstdio>
#include <string>

#include "arena.h"
#include "bugcheck.h"
#include "mdl.h"
#include "control/pool.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/seh.h"
#include "ntstatus.h"
#include "pool_table.h"
#include "probe.h"
#include "thread.h"

namespace sim::nt {
namespace {

constexpr ULONG kMdlTag = sim::Tag("Mdl ");

}  // namespace
}  // namespace sim::nt

extern "C" {

PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
    (void)SecondaryBuffer;
    (void)ChargeQuota;
    // Only an MDL that stands alone is handled. A request to attach one to an IRP goes to
    // NotModelled before anything is allocated.
    if (Irp) sim::nt::NotModelled("IoAllocateMdl (attaching the MDL to an IRP)");
    // A zero length yields null before the pool is touched, so a null result does not by itself
    // mean that pool ran out.
    if (Length == 0) return nullptr;
    // The MDL itself is pool, so a leaked MDL shows in the leak report.
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MDL), sim::nt::kMdlTag));
    if (!mdl) return nullptr;
    mdl->Next = nullptr;
    mdl->Size = CSHORT(sizeof(MDL));
    // Neither the locked nor the nonpaged bit is set yet, so the new MDL cannot be mapped until
    // MmBuildMdlForNonPagedPool or MmProbeAndLockPages has accepted it.
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    mdl->Process = nullptr;
    mdl->MappedSystemVa = nullptr;
    // The address is split into its page base and the offset within that page. With 4 KB pages,
    // 0x12345 gives StartVa 0x12000 and ByteOffset 0x345, and MmGetMdlVirtualAddress adds the two
    // back together.
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    return mdl;
}

VOID NTAPI IoFreeMdl(PMDL Mdl) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeMdl");
    // MmUnlockPages has to come first, because the lock state lives only in these flags and would
    // vanish with the MDL.
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED)
        sim::nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "MDL_FREED_WHILE_LOCKED",
                          "IoFreeMdl of " + sim::nt::DescribeMdl(Mdl) + " whose pages are still locked",
                          ULONG_PTR(Mdl));
    ExFreePoolWithTag(Mdl, sim::nt::kMdlTag);
}

VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "MmBuildMdlForNonPagedPool");
    PMDL mdl = MemoryDescriptorList;
    PVOID address = MmGetMdlVirtualAddress(mdl);
    // The block can be null for arena memory that belongs to no pool block. Such memory is
    // accepted below; only a block marked paged, or a range not wholly inside the arena, is
    // refused.
    auto block = sim::nt::PoolBlockContaining(address, mdl->ByteCount);
    if (!sim::nt::Arena::Instance().Contains(address, mdl->ByteCount) || (block && block->paged))
        sim::nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "MDL_NOT_NONPAGED_POOL",
                          "MmBuildMdlForNonPagedPool of " + sim::nt::DescribeMdl(mdl) +
                              (block ? ", which is paged pool" : ", which is not kernel nonpaged memory"),
                          ULONG_PTR(mdl));
    // Nonpaged memory already has a system address, so MmMapLockedPagesSpecifyCache can hand this
    // one back without creating a mapping.
    mdl->MappedSystemVa = address;
    mdl->Process = nullptr;
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
    PMDL mdl = MemoryDescriptorList;
    sim::nt::RequireIrqlAtMost(AccessMode == UserMode ? APC_LEVEL : DISPATCH_LEVEL, "MmProbeAndLockPages");
    // The two ways of preparing an MDL exclude each other: one built for nonpaged pool is never
    // locked, and a locked one must be unlocked before it is locked again.
    if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))
        sim::nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "MDL_ALREADY_LOCKED",
                          "MmProbeAndLockPages of " + sim::nt::DescribeMdl(mdl) +
                              ((mdl->MdlFlags & MDL_PAGES_LOCKED) ? ", which is locked already"
                                                                  : ", which was built for nonpaged pool"),
                          ULONG_PTR(mdl));
    PVOID address = MmGetMdlVirtualAddress(mdl);
    // Anything but IoReadAccess, so modify as well as write, demands writable pages.
    bool write = Operation != IoReadAccess;
    PEPROCESS process = sim::nt::CurrentThread().Process;
    // A bad range raises a status instead of bug-checking, so callers need an exception handler.
    // The MDL is still unchanged at this point.
    if (AccessMode == UserMode && !NT_SUCCESS(sim::nt::CheckUserRange(address, mdl->ByteCount, 1)))
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    // KernelMode callers may also pass an address of the current process; it fails this test and
    // goes through the accessibility check below.
    bool kernel = AccessMode == KernelMode && sim::nt::Arena::Instance().Contains(address, mdl->ByteCount);
    if (!kernel) {
        if (sim::IsKernelAddress(address, mdl->ByteCount) ||
            !sim::nt::RangeAccessible(process, address, mdl->ByteCount, write))
            ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    }
    // The process is remembered so that a later mapping resolves the address through its views,
    // even when another process is current by then.
    mdl->Process = kernel ? nullptr : process;
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList) {
    PMDL mdl = MemoryDescriptorList;
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "MmUnlockPages");
    // An MDL built for nonpaged pool never carries the locked bit, so unlocking one ends here too.
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED))
        sim::nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "MDL_NOT_LOCKED",
                          "MmUnlockPages of " + sim::nt::DescribeMdl(mdl) + ", whose pages are not locked",
                          ULONG_PTR(mdl));
    // Unlocking also releases the system-space mapping of the pages.
    mdl->MdlFlags &= CSHORT(~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA));
}

}  // extern "C"
