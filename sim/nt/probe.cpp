// Probing of user ranges: the guarded region of METHOD_NEITHER requests and
// the first step of locking user pages.
#include "probe.h"

#include <sys/mman.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bugcheck.h"
#include "control/pool.h"
#include "control/process.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/seh.h"
#include "ntstatus.h"
#include "thread.h"

namespace sim::nt {
namespace {

// The user half of the address space ends here (47-bit user addresses);
// anything above is kernel space as on Windows.
constexpr uintptr_t kUserProbeLimit = uintptr_t(1) << 47;
constexpr uintptr_t kPage = PAGE_SIZE;

bool PagesMapped(uintptr_t start, uintptr_t end) {
    constexpr size_t kChunkPages = 4096;
    std::vector<unsigned char> residency(kChunkPages);
    for (uintptr_t page = start & ~(kPage - 1); page < end;) {
        size_t pages = std::min<size_t>(kChunkPages, (end - page + kPage - 1) / kPage);
        // mincore fails with ENOMEM when a page of the range is not mapped.
        if (mincore(reinterpret_cast<void*>(page), pages * kPage, residency.data()) != 0) return false;
        page += pages * kPage;
    }
    return true;
}

}  // namespace

NTSTATUS CheckUserRange(const volatile void* address, SIZE_T length, ULONG alignment) {
    if (length == 0) return STATUS_SUCCESS;
    if (alignment == 0 || alignment > 16 || (alignment & (alignment - 1)) != 0)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "PROBE_BAD_ALIGNMENT",
                 "probe with alignment " + std::to_string(alignment) + " (1, 2, 4, 8 or 16)", alignment);
    auto start = reinterpret_cast<uintptr_t>(address);
    if ((start & (alignment - 1)) != 0) return STATUS_DATATYPE_MISALIGNMENT;
    uintptr_t last = start + (length - 1);
    if (start == 0 || last < start || last >= kUserProbeLimit) return STATUS_ACCESS_VIOLATION;
    if (sim::IsKernelAddress(const_cast<const void*>(address), length)) return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

bool RangeAccessible(PEPROCESS process, const void* address, SIZE_T length, bool write) {
    if (length == 0) return true;
    auto views = sim::ProcessViews(process);
    auto cursor = reinterpret_cast<uintptr_t>(address);
    uintptr_t end = cursor + length;
    while (cursor < end) {
        auto in_view = std::find_if(views.begin(), views.end(), [&](const sim::UserView& view) {
            auto base = reinterpret_cast<uintptr_t>(view.address);
            return cursor >= base && cursor - base < view.length;
        });
        if (in_view != views.end()) {
            if (write && in_view->protection == PAGE_READONLY) return false;
            cursor = reinterpret_cast<uintptr_t>(in_view->address) + in_view->length;
            continue;
        }
        uintptr_t next = end;
        for (const auto& view : views) {
            auto base = reinterpret_cast<uintptr_t>(view.address);
            if (base > cursor) next = std::min(next, base);
        }
        if (!PagesMapped(cursor, next)) return false;
        cursor = next;
    }
    return true;
}

}  // namespace sim::nt

extern "C" {

VOID NTAPI ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG Alignment) {
    sim::nt::RequireIrqlAtMost(APC_LEVEL, "ProbeForRead");
    NTSTATUS status = sim::nt::CheckUserRange(Address, Length, Alignment);
    if (!NT_SUCCESS(status)) ExRaiseStatus(status);
}

// ProbeForWrite also touches the range for writing: a read-only view or an
// unmapped page raises as the write would.
VOID NTAPI ProbeForWrite(volatile VOID* Address, SIZE_T Length, ULONG Alignment) {
    sim::nt::RequireIrqlAtMost(APC_LEVEL, "ProbeForWrite");
    NTSTATUS status = sim::nt::CheckUserRange(Address, Length, Alignment);
    if (!NT_SUCCESS(status)) ExRaiseStatus(status);
    if (!sim::nt::RangeAccessible(sim::nt::CurrentThread().Process, const_cast<const VOID*>(Address), Length, true))
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}

}  // extern "C"
