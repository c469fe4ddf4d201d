// OS-service layer of the card core.
#include "os/os.h"

ULONGLONG g_PerformanceFrequency = 0;

bool OsInitTime() {
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    g_PerformanceFrequency = static_cast<ULONGLONG>(frequency.QuadPart);
    return g_PerformanceFrequency != 0;
}

// ---- memory and strings ----

PVOID OsAllocZeroed(ULONG size) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, size, TagZeroed);
    if (block) RtlZeroMemory(block, size);
    return block;
}

void OsFreePtrRaw(PVOID* block) { OsFreePtrCheckedRaw(block); }

ULONG OsFreePtrCheckedRaw(PVOID* block) {
    if (!block || !*block) return 0;
    ExFreePoolWithTag(*block, TagZeroed);
    *block = nullptr;
    return 1;
}

NTSTATUS OsStringAlloc(PUNICODE_STRING string, USHORT n) {
    if (!string) return STATUS_INVALID_PARAMETER;
    string->Length = 0;
    string->MaximumLength = 0;
    string->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, 2u * n, TagString));
    if (!string->Buffer) return STATUS_NO_MEMORY;
    string->Buffer[0] = 0;
    string->MaximumLength = n;
    return STATUS_SUCCESS;
}

void OsStringFree(PUNICODE_STRING string) {
    if (!string) return;
    if (string->Buffer) ExFreePoolWithTag(string->Buffer, TagString);
    string->Buffer = nullptr;
    string->Length = 0;
    string->MaximumLength = 0;
}

PVOID OsAllocContiguous(ULONG size) {
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFF;  // the card is a 32-bit bus master
    PVOID block = MmAllocateContiguousMemory(size, highest);
    if (block) RtlZeroMemory(block, size);
    return block;
}

ULONG OsFreeContiguousRaw(PVOID* block) {
    if (!block || !*block) return 0;
    MmFreeContiguousMemory(*block);
    *block = nullptr;
    return 1;
}

// ---- time ----

static ULONG CurrentTimeMs() {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<ULONG>(static_cast<ULONGLONG>(ticks.QuadPart) * KeQueryTimeIncrement() / 10000);
}

void OsDelayMs(ULONG ms) {
    if (ms == 0) return;
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        LARGE_INTEGER interval;
        interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;  // relative, 100-ns units
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        return;
    }
    // No waiting at DISPATCH_LEVEL: spin on the tick count. The elapsed time
    // is a difference of 32-bit millisecond readings, so neither a target
    // past the wrap nor a wrap during the wait cuts it short or makes it
    // endless.
    ULONG start = CurrentTimeMs();
    while (CurrentTimeMs() - start < ms) YieldProcessor();
}

ULONGLONG OsGetTimeNs() {
    ULONGLONG f = g_PerformanceFrequency;
    if (f == 0) return 0;
    ULONGLONG c = static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart);
    // Whole seconds and the remainder scale apart, so the product stays in
    // 64 bits for any counter frequency below 18 GHz.
    return (c / f) * 1000000000ull + (c % f) * 1000000000ull / f;
}

// ---- mutexes ----

PKMUTEX OsMutexCreate() {
    auto mutex = static_cast<PKMUTEX>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KMUTEX), TagMutex));
    if (mutex) KeInitializeMutex(mutex, 0);
    return mutex;
}

void OsMutexWait(PKMUTEX mutex) {
    if (mutex) KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr);
}

void OsMutexFree(PKMUTEX* mutex) {
    if (!mutex || !*mutex) return;
    ExFreePoolWithTag(*mutex, TagMutex);
    *mutex = nullptr;
}

// ---- caller buffers ----

PVOID OsLockUserBuffer(PVOID address, ULONG length, PMDL* mdl_out, LOCK_OPERATION access) {
    if (!address || !length || !mdl_out) return nullptr;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return nullptr;
    PMDL mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
    if (!mdl) return nullptr;
    __try {
        MmProbeAndLockPages(mdl, UserMode, access);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        IoFreeMdl(mdl);
        return nullptr;
    }
    PVOID system_address = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute);
    if (!system_address) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        return nullptr;
    }
    *mdl_out = mdl;
    return system_address;
}

ULONG OsUnlockUserBuffer(PVOID* system_address, PMDL mdl) {
    if (!system_address || !*system_address) return 0;
    if (mdl) {
        MmUnlockPages(mdl);  // also ends the system mapping of the pages
        IoFreeMdl(mdl);
    }
    *system_address = nullptr;
    return 1;
}

// ---- views of kernel memory in a process ----

// Views are made over the physical-memory section: the kernel buffer's bus
// address names the pages, and the view is unmapped by its address alone.
ULONG64 OsMapPhysicalView(PVOID kernel_address, ULONG length, ULONG protection) {
    if (!kernel_address || !length) return 0;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return 0;

    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\PhysicalMemory");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE section;
    if (!NT_SUCCESS(ZwOpenSection(&section, SECTION_ALL_ACCESS, &attributes))) return 0;

    PHYSICAL_ADDRESS physical = MmGetPhysicalAddress(kernel_address);
    ULONG offset_in_page = BYTE_OFFSET(physical.QuadPart);
    LARGE_INTEGER section_offset;
    section_offset.QuadPart = physical.QuadPart - offset_in_page;
    SIZE_T view_size = SIZE_T(length) + offset_in_page;
    PVOID base = nullptr;
    NTSTATUS status = ZwMapViewOfSection(section, ZwCurrentProcess(), &base, 0, view_size, &section_offset, &view_size,
                                         ViewUnmap, 0, protection);
    ZwClose(section);
    if (!NT_SUCCESS(status) || !base) return 0;
    return reinterpret_cast<ULONG64>(base) + offset_in_page;
}

ULONG OsUnmapPhysicalView(ULONG64* user_address) {
    if (!user_address) return 0;
    if (*user_address == 0) return 1;
    PVOID base = PAGE_ALIGN(*user_address);
    if (!NT_SUCCESS(ZwUnmapViewOfSection(ZwCurrentProcess(), base))) return 0;
    *user_address = 0;
    return 1;
}

ProcessMapping* OsMapToProcess(PVOID kernel_address, ULONG length, ULONG protection) {
    ULONG64 user_address = OsMapPhysicalView(kernel_address, length, protection);
    if (!user_address) return nullptr;
    auto mapping =
        static_cast<ProcessMapping*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ProcessMapping), TagSmall));
    if (!mapping) {
        OsUnmapPhysicalView(&user_address);
        return nullptr;
    }
    mapping->UserAddress = user_address;
    mapping->Owner = PsGetCurrentProcess();
    ObReferenceObject(mapping->Owner);  // the record may outlive the request that made it
    return mapping;
}

ULONG OsReleaseProcessMapping(ProcessMapping** mapping) {
    if (!mapping || !*mapping) return 0;
    ProcessMapping* record = *mapping;
    // The view must go before the memory behind it does, even when the
    // release runs in another process (a handle closed by the system, say):
    // attach to the owner's address space for the unmapping.
    if (PsGetCurrentProcess() == record->Owner) {
        OsUnmapPhysicalView(&record->UserAddress);
    } else {
        KAPC_STATE apc_state;
        KeStackAttachProcess(record->Owner, &apc_state);
        OsUnmapPhysicalView(&record->UserAddress);
        KeUnstackDetachProcess(&apc_state);
    }
    ObDereferenceObject(record->Owner);
    ExFreePoolWithTag(record, TagSmall);
    *mapping = nullptr;
    return 1;
}
