// Subdevices of an adapter device: ports bound to their miniports,
// registered under names that creates ("\<name>") look up.
#include "framework.h"

namespace sim::portcls {
namespace {

// The string borrows the slot's buffer instead of copying it, so it may be used only while the
// slot keeps its name, which here means under the adapter's lock.
UNICODE_STRING NameOf(const Subdevice& subdevice) {
    return UNICODE_STRING{subdevice.length, subdevice.length, subdevice.name};
}

}  // namespace

// Pass lock as false only with adapter.lock already held. When this function takes the lock
// itself, the answer may be outdated once it returns. Names compare without regard to case, and a
// taken name is reported even when the table is full.
NTSTATUS CheckSlot(AdapterDevice& adapter, const UNICODE_STRING& name, bool lock) {
    std::unique_lock guard(adapter.lock, std::defer_lock);
    if (lock) guard.lock();
    if (adapter.removed) return STATUS_DELETE_PENDING;
    for (ULONG i = 0; i < adapter.subdevice_count; ++i) {
        UNICODE_STRING registered = NameOf(adapter.Subdevices()[i]);
        if (RtlEqualUnicodeString(&registered, &name, TRUE)) return STATUS_OBJECT_NAME_COLLISION;
    }
    return adapter.subdevice_count == adapter.max_objects ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

// The reference is added before the lock is dropped, so a concurrent RemoveSubdevice cannot
// release the object between lookup and return. The caller releases it.
PUNKNOWN ReferenceSubdevice(AdapterDevice& adapter, PCUNICODE_STRING name) {
    std::lock_guard guard(adapter.lock);
    for (ULONG i = 0; i < adapter.subdevice_count; ++i) {
        Subdevice& subdevice = adapter.Subdevices()[i];
        UNICODE_STRING registered = NameOf(subdevice);
        if (RtlEqualUnicodeString(&registered, name, TRUE)) {
            subdevice.unknown->AddRef();
            return subdevice.unknown;
        }
    }
    return nullptr;
}

// Finds the subdevice by pointer identity, so the caller must pass the very pointer it was
// registered with.
NTSTATUS RemoveSubdevice(AdapterDevice& adapter, PUNKNOWN unknown) {
    // The entry is moved out under the lock and torn down after it, as the final Release may run
    // the port's own code.
    Subdevice removed{};
    {
        std::lock_guard guard(adapter.lock);
        ULONG i = 0;
        while (i < adapter.subdevice_count && adapter.Subdevices()[i].unknown != unknown) ++i;
        if (i == adapter.subdevice_count) return STATUS_NOT_FOUND;
        removed = adapter.Subdevices()[i];
        // Later entries shift down to keep registration order, which ReleaseAdapterObjects relies
        // on: removing A from A, B, C leaves B, C and a cleared third slot.
        for (; i + 1 < adapter.subdevice_count; ++i) adapter.Subdevices()[i] = adapter.Subdevices()[i + 1];
        adapter.Subdevices()[--adapter.subdevice_count] = Subdevice{};
    }
    FreeFilterInterfaces(removed);
    removed.unknown->Release();
    ExFreePoolWithTag(removed.name, kSubdeviceNameTag);
    return STATUS_SUCCESS;
}

// Zeroing the count under the lock hides the entries from lookups, and the slots are then emptied
// without it. Only adapter.removed makes CheckSlot turn a new registration away, and it is not set
// here.
void ReleaseAdapterObjects(AdapterDevice& adapter) {
    IAdapterPowerManagement* power;
    ULONG count;
    {
        std::lock_guard guard(adapter.lock);
        power = adapter.power;
        adapter.power = nullptr;
        count = adapter.subdevice_count;
        adapter.subdevice_count = 0;
    }
    // Newest first: a subdevice registered later may use one registered
    // before it.
    for (ULONG i = count; i-- > 0;) {
        // With a count of 3 the loop visits slots 2, 1, 0; with 0 it does not run.
        Subdevice& subdevice = adapter.Subdevices()[i];
        FreeFilterInterfaces(subdevice);
        subdevice.unknown->Release();
        ExFreePoolWithTag(subdevice.name, kSubdeviceNameTag);
        subdevice = Subdevice{};
    }
    // The power interface goes after the last subdevice.
    if (power) power->Release();
}

}  // namespace sim::portcls

extern "C" NTSTATUS NTAPI PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PCWSTR Name, PUNKNOWN Unknown) {
    using namespace sim::portcls;
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "PcRegisterSubdevice");
    AdapterDevice* adapter = FindAdapterDevice(DeviceObject);
    if (!adapter || !Name || !Unknown) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING name;
    // This borrows the caller's string; Length is in bytes and leaves out the terminator.
    RtlInitUnicodeString(&name, Name);
    // The name is the file name a create opens the subdevice by.
    if (name.Length == 0) return STATUS_INVALID_PARAMETER;
    for (USHORT i = 0; i < name.Length / sizeof(WCHAR); ++i)
        if (Name[i] == u'\\') return STATUS_INVALID_PARAMETER;

    // The name must be free and a slot too, before the interfaces are
    // registered (a second registration of a name would share them); a
    // subdevice registered meanwhile is caught again when it goes in.
    NTSTATUS status = CheckSlot(*adapter, name);
    if (!NT_SUCCESS(status)) return status;

    // The terminator is copied too: a four-character name has Length 8 and takes 10 bytes.
    const size_t bytes = name.Length + sizeof(WCHAR);
    auto* copy = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kSubdeviceNameTag));
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(copy, Name, bytes);

    // The last two fields are the interface links and their count, filled in by
    // RegisterFilterInterfaces, which leaves them empty on failure, so that path frees just the
    // name.
    Subdevice entry{copy, name.Length, Unknown, nullptr, 0};
    status = RegisterFilterInterfaces(*adapter, Unknown, &name, &entry);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(copy, kSubdeviceNameTag);
        return status;
    }
    // The table's reference must exist before the entry is visible, because a RemoveSubdevice
    // right after the insertion would release it.
    Unknown->AddRef();
    {
        std::lock_guard guard(adapter->lock);
        // Check and insertion share one hold of the lock, so no other registration can take the
        // name or the last slot between them.
        status = CheckSlot(*adapter, name, false);
        if (NT_SUCCESS(status)) adapter->Subdevices()[adapter->subdevice_count++] = entry;
    }
    // The entry never reached the table, so its links, reference and name are given back here.
    if (!NT_SUCCESS(status)) {
        FreeFilterInterfaces(entry);
        Unknown->Release();
        ExFreePoolWithTag(copy, kSubdeviceNameTag);
    }
    return status;
}
