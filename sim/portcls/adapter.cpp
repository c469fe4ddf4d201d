// Adapter drivers and adapter devices: the framework becomes the driver's
// dispatcher, and each adapter device carries the framework's state behind
// the first pointer of its extension.
#include <cstring>
#include <unordered_map>

#include "control/portcls.h"
#include "framework.h"

namespace sim::portcls {
namespace {

// The live adapter devices. A request names its device by address only, so
// the table is what tells an adapter device from any other.
struct AdapterTable {
    std::mutex lock;
    std::unordered_map<PDEVICE_OBJECT, AdapterDevice*> devices;
};

AdapterTable& TheAdapters() {
    static AdapterTable* table = new AdapterTable;  // devices may be removed during static teardown
    return *table;
}

// The first pointer of the extension, returned by reference so that the same helper serves to
// write it at creation and to check it at lookup.
AdapterDevice*& ExtensionSlot(PDEVICE_OBJECT fdo) { return *static_cast<AdapterDevice**>(fdo->DeviceExtension); }

// The framework keeps nothing per driver: every adapter device is removed
// (and its state freed) before the driver can be unloaded. The routine
// exists so that an adapter driver that takes over DriverUnload can chain
// to it.
VOID NTAPI FrameworkUnload(PDRIVER_OBJECT DriverObject) { UNREFERENCED_PARAMETER(DriverObject); }

// One pool block holds the AdapterDevice and, behind it, room for max_objects Subdevice slots.
// Placement new constructs only the head; the slots start as zero bytes. Null when the pool has no
// memory. The block goes back through FreeAdapterDevice, not delete.
AdapterDevice* NewAdapterDevice(ULONG max_objects) {
    void* memory = ExAllocatePoolWithTag(NonPagedPool, AdapterDevice::BlockSize(max_objects), kAdapterDeviceTag);
    if (!memory) return nullptr;
    auto* adapter = new (memory) AdapterDevice;
    adapter->max_objects = max_objects;
    std::memset(static_cast<void*>(adapter->Subdevices()), 0, size_t(max_objects) * sizeof(Subdevice));
    return adapter;
}

// A copy of what the queries read, under the adapter's lock.
template <typename Result, typename Read>
Result Inspect(PDEVICE_OBJECT device, Result none, Read read) {
    AdapterDevice* adapter = FindAdapterDevice(device);
    if (!adapter) return none;
    // FindAdapterDevice has released the table's lock by now, so the two locks are not held
    // together here.
    std::lock_guard guard(adapter->lock);
    return read(*adapter);
}

}  // namespace

// The address is looked up before anything behind it is read, so any device may be asked about;
// null and devices of other drivers give null.
AdapterDevice* FindAdapterDevice(PDEVICE_OBJECT device) {
    if (!device) return nullptr;
    auto& table = TheAdapters();
    std::lock_guard guard(table.lock);
    auto it = table.devices.find(device);
    if (it == table.devices.end()) return nullptr;
    // The extension belongs to the driver as well, which may write over the first pointer.
    // Comparing it with the table's copy stops at the next lookup, before other code follows a
    // wrong pointer.
    if (ExtensionSlot(device) != it->second)
        nt::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "PORTCLS_DEVICE_EXTENSION_OVERWRITTEN",
                     "the framework's part of an adapter device's extension was overwritten", ULONG_PTR(device),
                     ULONG_PTR(ExtensionSlot(device)), ULONG_PTR(it->second));
    return it->second;
}

// Only the table entry goes; the state itself stays until FreeAdapterDevice, which does not touch
// the table. So forget first and free second, or lookups would return freed memory.
void ForgetAdapterDevice(AdapterDevice* adapter) {
    auto& table = TheAdapters();
    std::lock_guard guard(table.lock);
    table.devices.erase(adapter->fdo);
}

void FreeAdapterDevice(AdapterDevice* adapter) {
    // The object was built by placement new in pool memory, so its destructor has to be called by
    // hand before the block is freed.
    adapter->~AdapterDevice();
    ExFreePoolWithTag(adapter, kAdapterDeviceTag);
}

bool IsAdapterDevice(PDEVICE_OBJECT device) { return FindAdapterDevice(device) != nullptr; }

bool StartRoutineCalled(PDEVICE_OBJECT fdo) {
    return Inspect(fdo, false, [](AdapterDevice& adapter) { return adapter.start_called; });
}

bool IsStarted(PDEVICE_OBJECT fdo) {
    return Inspect(fdo, false, [](AdapterDevice& adapter) { return adapter.started; });
}

std::vector<std::u16string> SubdeviceNames(PDEVICE_OBJECT fdo) {
    return Inspect(fdo, std::vector<std::u16string>{}, [](AdapterDevice& adapter) {
        std::vector<std::u16string> names;
        for (ULONG i = 0; i < adapter.subdevice_count; ++i) {
            const Subdevice& subdevice = adapter.Subdevices()[i];
            // The length is in bytes: 8 bytes make a name of 4 characters. The strings are copies,
            // usable after the lock is released.
            names.emplace_back(subdevice.name, subdevice.length / sizeof(WCHAR));
        }
        return names;
    });
}

ULONG MaxObjects(PDEVICE_OBJECT fdo) {
    return Inspect(fdo, ULONG(0), [](AdapterDevice& adapter) { return adapter.max_objects; });
}

bool HasPowerManagement(PDEVICE_OBJECT fdo) {
    return Inspect(fdo, false, [](AdapterDevice& adapter) { return adapter.power != nullptr; });
}

DEVICE_POWER_STATE DevicePower(PDEVICE_OBJECT fdo) {
    return Inspect(fdo, PowerDeviceUnspecified, [](AdapterDevice& adapter) { return adapter.device_power; });
}

}  // namespace sim::portcls

extern "C" {

NTSTATUS NTAPI PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                         PDRIVER_ADD_DEVICE AddDevice) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "PcInitializeAdapterDriver");
    if (!DriverObject || !RegistryPathName || !AddDevice) return STATUS_INVALID_PARAMETER;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    // Every major function is overwritten, and DriverUnload below, so a driver that wants handlers
    // of its own has to install them after this call.
    for (auto& dispatch : DriverObject->MajorFunction) dispatch = PcDispatchIrp;
    DriverObject->DriverUnload = sim::portcls::FrameworkUnload;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                  PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize) {
    using sim::portcls::AdapterDevice;
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "PcAddAdapterDevice");
    if (!DriverObject || !PhysicalDeviceObject || !StartDevice) return STATUS_INVALID_PARAMETER;
    // Zero asks for the minimum size. A nonzero size below that minimum is refused, not rounded
    // up.
    if (DeviceExtensionSize == 0) DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) return STATUS_INVALID_PARAMETER;

    // The state is allocated before the device exists, so a failure here has nothing to undo.
    AdapterDevice* adapter = sim::portcls::NewAdapterDevice(MaxObjects);
    if (!adapter) return STATUS_INSUFFICIENT_RESOURCES;

    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        sim::portcls::FreeAdapterDevice(adapter);
        return status;
    }
    RtlZeroMemory(fdo->DeviceExtension, DeviceExtensionSize);

    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    if (!lower) {
        // Undone in reverse order. The device is not in the adapter table yet, so
        // ForgetAdapterDevice is not needed.
        IoDeleteDevice(fdo);
        sim::portcls::FreeAdapterDevice(adapter);
        return STATUS_UNSUCCESSFUL;
    }
    adapter->fdo = fdo;
    adapter->pdo = PhysicalDeviceObject;
    adapter->lower = lower;
    adapter->start_device = StartDevice;
    // Written before the table entry is added: FindAdapterDevice raises a bug check when the table
    // knows a device whose slot does not match.
    sim::portcls::ExtensionSlot(fdo) = adapter;
    {
        auto& table = sim::portcls::TheAdapters();
        std::lock_guard guard(table.lock);
        table.devices.emplace(fdo, adapter);
    }
    // One stack location more than the device below, so a request sent to this device has one for
    // each driver on its way: 2 below gives 3 here.
    fdo->StackSize = CCHAR(lower->StackSize + 1);
    fdo->Flags |= DO_POWER_PAGABLE;
    // Cleared last, once the slot, the table entry and the stack size are in place.
    fdo->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

}  // extern "C"
