// Sections: "\Device\PhysicalMemory" only. Its offsets are bus addresses, and
// a view of it is a user view of the arena pages behind them, mapped into the
// current process.
#include <memory>

#include "arena.h"
#include "bugcheck.h"
#include "control/process.h"
#include "handles.h"
#include "km/irql.h"
#include "km/object.h"
#include "ntstatus.h"
#include "thread.h"
#include "view.h"

namespace sim::nt {
namespace {

// Opens the physical memory section by name and maps or unmaps views of it. ZwOpenSection records
// the granted access in a handle object; ZwMapViewOfSection finds that object again, checks the
// protection against its access and the range against the arena, and has MapView create the view.
// ZwUnmapViewOfSection needs only an address, not the section handle. The three routines require
// PASSIVE_LEVEL.
constexpr char16_t kPhysicalMemoryName[] = u"\\Device\\PhysicalMemory";

// The access is fixed at open time, and each mapping through the handle is checked against it.
struct PhysicalMemorySection : HandleObject {
    explicit PhysicalMemorySection(ACCESS_MASK granted) : access(granted) {}
    const char* TypeName() const override { return "Section"; }
    ACCESS_MASK access;
};

// Object names compare without regard to case.
bool NamesPhysicalMemory(const UNICODE_STRING& name) {
    // The array size includes the terminator, hence the - 1: 22 characters, so Length must be 44
    // bytes. Checking this first keeps the loop inside the caller's buffer, which need not be
    // terminated.
    constexpr size_t kLength = sizeof kPhysicalMemoryName / sizeof(char16_t) - 1;
    if (name.Length != kLength * sizeof(WCHAR) || !name.Buffer) return false;
    auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; };
    for (size_t i = 0; i < kLength; ++i)
        if (fold(name.Buffer[i]) != fold(kPhysicalMemoryName[i])) return false;
    return true;
}

// Adds the section rights that generic ones imply, because the mapping check looks only at
// SECTION_MAP_READ and SECTION_MAP_WRITE.
ACCESS_MASK MapGenericAccess(ACCESS_MASK access) {
    if (access & GENERIC_ALL) access |= SECTION_ALL_ACCESS;
    if (access & GENERIC_READ) access |= SECTION_MAP_READ;
    if (access & GENERIC_WRITE) access |= SECTION_MAP_WRITE;
    return access;
}

}  // namespace
}  // namespace sim::nt

extern "C" {

NTSTATUS NTAPI ZwOpenSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenSection");
    if (!SectionHandle || !ObjectAttributes || !ObjectAttributes->ObjectName) return STATUS_INVALID_PARAMETER;
    if (ObjectAttributes->RootDirectory) sim::nt::NotModelled("ZwOpenSection (relative to a directory)");
    // The handle is written only once the name has matched; on failure the caller's variable keeps
    // its value.
    if (!sim::nt::NamesPhysicalMemory(*ObjectAttributes->ObjectName)) return STATUS_OBJECT_NAME_NOT_FOUND;
    *SectionHandle = sim::nt::InsertHandle(
        std::make_shared<sim::nt::PhysicalMemorySection>(sim::nt::MapGenericAccess(DesiredAccess)));
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress, ULONG_PTR ZeroBits,
                                  SIZE_T CommitSize, PLARGE_INTEGER SectionOffset, PSIZE_T ViewSize,
                                  SECTION_INHERIT InheritDisposition, ULONG AllocationType, ULONG Win32Protect) {
    using sim::nt::Arena;
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwMapViewOfSection");
    // Placement hints and inheritance mean nothing for a view of physical memory here.
    (void)ZeroBits;
    (void)CommitSize;
    (void)InheritDisposition;
    (void)AllocationType;
    auto object = sim::nt::LookupHandle(SectionHandle);
    if (!object) return STATUS_INVALID_HANDLE;
    // The shared pointer keeps the section alive for the rest of the call, even if its handle is
    // closed meanwhile.
    auto section = std::dynamic_pointer_cast<sim::nt::PhysicalMemorySection>(object);
    if (!section) return STATUS_OBJECT_TYPE_MISMATCH;
    if (ProcessHandle != ZwCurrentProcess()) sim::nt::NotModelled("ZwMapViewOfSection (into another process)");
    if (!BaseAddress || !ViewSize) return STATUS_INVALID_PARAMETER;
    if (*BaseAddress) sim::nt::NotModelled("ZwMapViewOfSection (at a requested address)");

    // PAGE_NOCACHE is accepted and dropped; other modifiers make the comparison below fail.
    ULONG protection = Win32Protect & ~ULONG(PAGE_NOCACHE);
    if (protection != PAGE_READONLY && protection != PAGE_READWRITE) return STATUS_INVALID_PAGE_PROTECTION;
    // One right is tested, not both: a handle opened with SECTION_MAP_WRITE alone can map
    // PAGE_READWRITE but not PAGE_READONLY.
    ACCESS_MASK needed = protection == PAGE_READWRITE ? SECTION_MAP_WRITE : SECTION_MAP_READ;
    if (!(section->access & needed)) return STATUS_ACCESS_DENIED;

    ULONGLONG physical = SectionOffset ? ULONGLONG(SectionOffset->QuadPart) : 0;
    if (physical % PAGE_SIZE != 0) return STATUS_MAPPED_ALIGNMENT;
    // Probing one byte first separates a bad start (STATUS_INVALID_PARAMETER) from a view that
    // runs too far (STATUS_INVALID_VIEW_SIZE below).
    if (!sim::KernelAddressOfPhysical(physical, 1)) return STATUS_INVALID_PARAMETER;
    // The upper bound comes before rounding, so a huge size cannot wrap around to a small one.
    // With 4096-byte pages, 5000 becomes 8192.
    if (*ViewSize == 0 || *ViewSize > Arena::kSize) return STATUS_INVALID_VIEW_SIZE;
    size_t length = ROUND_TO_PAGES(*ViewSize);
    if (!sim::KernelAddressOfPhysical(physical, length)) return STATUS_INVALID_VIEW_SIZE;

    PEPROCESS process = sim::nt::CurrentThread().Process;
    if (sim::ProcessHasEnded(process)) return STATUS_PROCESS_IS_TERMINATING;
    // MapView takes an offset into the arena, not a bus address; the range checks above must come
    // before this subtraction.
    void* view = sim::nt::MapView(process, size_t(physical - Arena::kPhysicalBase), length, protection,
                                  sim::nt::ViewKind::Section);
    // The process can end after the check above, so a null view is tested again to pick the
    // status. BaseAddress and ViewSize change only on success, and ViewSize then holds the rounded
    // length.
    if (!view) return sim::ProcessHasEnded(process) ? STATUS_PROCESS_IS_TERMINATING : STATUS_INSUFFICIENT_RESOURCES;
    *BaseAddress = view;
    *ViewSize = length;
    return STATUS_SUCCESS;
}

// Passes the same view kind that the mapping used, and STATUS_NOT_MAPPED_VIEW reports that
// UnmapView did not succeed.
NTSTATUS NTAPI ZwUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwUnmapViewOfSection");
    if (ProcessHandle != ZwCurrentProcess()) sim::nt::NotModelled("ZwUnmapViewOfSection (of another process)");
    // Any address inside the view names it.
    return sim::nt::UnmapView(sim::nt::CurrentThread().Process, BaseAddress, sim::nt::ViewKind::Section)
               ? STATUS_SUCCESS
               : STATUS_NOT_MAPPED_VIEW;
}

}  // extern "C"
