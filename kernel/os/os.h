#pragma once
// OS-service layer: the card core's only door to the kernel. Pool memory
// with fixed tags, counted strings, delays and time, mutexes, locking of a
// caller's buffer, contiguous memory and views of kernel memory in a user
// process. Every routine accepts null arguments and answers them with 0 or
// null; none raises an exception.
#include "wdm.h"

// "UNI1" -> the tag whose bytes read "UNI1" in a pool dump.
constexpr ULONG PoolTag(const char (&text)[5]) {
    return ULONG(UCHAR(text[0])) | ULONG(UCHAR(text[1])) << 8 | ULONG(UCHAR(text[2])) << 16 |
           ULONG(UCHAR(text[3])) << 24;
}

constexpr ULONG TagString = PoolTag("str4");       // paged: buffers of OsStringAlloc
constexpr ULONG TagNamedString = PoolTag("str1");  // paged: names built by BuildNumberedName
constexpr ULONG TagZeroed = PoolTag("UNI1");       // card object, its parts, tables
constexpr ULONG TagListHead = PoolTag("LST ");
constexpr ULONG TagListItem = PoolTag("LSTI");
constexpr ULONG TagMutex = PoolTag("THRP");
constexpr ULONG TagSmall = PoolTag("UNI ");   // process mappings, notification records
constexpr ULONG TagDriver = PoolTag("PDRV");  // the driver-wide block
constexpr ULONG TagCardInstance = PoolTag("PCI ");
constexpr ULONG TagCardLock = PoolTag("ILCX");

// The performance-counter frequency, read once by the driver entry.
extern ULONGLONG g_PerformanceFrequency;
// Reads the frequency; false when the counter has none.
bool OsInitTime();

// Memory and strings.
PVOID OsAllocZeroed(ULONG size);
void OsFreePtrRaw(PVOID* block);
ULONG OsFreePtrCheckedRaw(PVOID* block);
template <class T>
void OsFreePtr(T** block) {
    OsFreePtrRaw(reinterpret_cast<PVOID*>(block));
}
template <class T>
ULONG OsFreePtrChecked(T** block) {
    return OsFreePtrCheckedRaw(reinterpret_cast<PVOID*>(block));
}
// Room for n bytes (the string holds at most n bytes, n / 2 characters).
NTSTATUS OsStringAlloc(PUNICODE_STRING string, USHORT n);
void OsStringFree(PUNICODE_STRING string);
PVOID OsAllocContiguous(ULONG size);
ULONG OsFreeContiguousRaw(PVOID* block);
template <class T>
ULONG OsFreeContiguous(T** block) {
    return OsFreeContiguousRaw(reinterpret_cast<PVOID*>(block));
}

// Time.
void OsDelayMs(ULONG ms);
ULONGLONG OsGetTimeNs();

// Mutexes: kernel mutexes in blocks of their own. Release with KeReleaseMutex.
PKMUTEX OsMutexCreate();
void OsMutexWait(PKMUTEX mutex);
void OsMutexFree(PKMUTEX* mutex);
// Holds a mutex (none: nothing) for a scope.
class OsMutexScope {
public:
    explicit OsMutexScope(PKMUTEX mutex) : mutex_(mutex) {
        if (mutex_) OsMutexWait(mutex_);
    }
    ~OsMutexScope() {
        if (mutex_) KeReleaseMutex(mutex_, FALSE);
    }
    OsMutexScope(const OsMutexScope&) = delete;
    OsMutexScope& operator=(const OsMutexScope&) = delete;

private:
    PKMUTEX mutex_;
};

// Caller buffers. Below DISPATCH_LEVEL, in the requesting process.
// `access`: IoReadAccess for a buffer the driver only reads (it may lie in
// read-only memory), IoWriteAccess for one it writes.
PVOID OsLockUserBuffer(PVOID address, ULONG length, PMDL* mdl, LOCK_OPERATION access = IoWriteAccess);
ULONG OsUnlockUserBuffer(PVOID* system_address, PMDL mdl);

// One view of kernel memory in a user process.
struct ProcessMapping {
    ULONG64 UserAddress;  // where the memory lies in the process
    PEPROCESS Owner;      // the process whose address space holds the view (referenced)
};

ProcessMapping* OsMapToProcess(PVOID kernel_address, ULONG length, ULONG protection);
ULONG64 OsMapPhysicalView(PVOID kernel_address, ULONG length, ULONG protection);
ULONG OsUnmapPhysicalView(ULONG64* user_address);
ULONG OsReleaseProcessMapping(ProcessMapping** mapping);
