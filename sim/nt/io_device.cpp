// Device objects: creation and deletion, names, and device stacks.
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "bugcheck.h"
#include "io_manager.h"
#include "io_names.h"
#include "km/bugcheck.h"
#include "object.h"

namespace sim::nt {
namespace {

// What the I/O manager keeps beside a device object (on Windows, in its
// device-object extension).
struct DeviceState {
    // The reverse of AttachedDevice: when A->AttachedDevice is B, B's attached_to is A. Attach and
    // detach change both under the lock.
    PDEVICE_OBJECT attached_to = nullptr;  // the device directly below
    // Set by IoDeleteDevice and kept until the last reference goes, as the entry outlives the
    // deletion.
    bool delete_pending = false;
};

// The lock guards the map, the AttachedDevice links and each driver's NextDevice list. An address
// counts as a device object exactly while it has an entry in the map.
struct Devices {
    std::mutex lock;
    std::unordered_map<PDEVICE_OBJECT, DeviceState> states;
};

Devices& TheDevices() {
    static Devices* devices = new Devices;  // devices may be dereferenced during static teardown
    return *devices;
}

// The top of a stack; the caller holds the devices' lock.
PDEVICE_OBJECT TopOf(PDEVICE_OBJECT device) {
    while (device->AttachedDevice) device = device->AttachedDevice;
    return device;
}

// The caller must hold the devices' lock, which is not recursive and so is not taken here. The
// address is only looked up, not dereferenced, so a stale pointer is reported without touching its
// memory. A deleted device that is still referenced passes.
void RequireDevice(PDEVICE_OBJECT device, const char* routine) {
    RequireNonNull(device, routine, "DeviceObject");
    if (!TheDevices().states.count(device))
        BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IO_UNKNOWN_DEVICE_OBJECT",
                 std::string(routine) + " of an address that is not a device object", ULONG_PTR(device));
}

}  // namespace

// Null means either the bottom of a stack or an unknown device. No reference is taken on the
// device returned.
PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device) {
    auto& devices = TheDevices();
    std::lock_guard guard(devices.lock);
    auto it = devices.states.find(device);
    return it == devices.states.end() ? nullptr : it->second.attached_to;
}

}  // namespace sim::nt

extern "C" {

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                              DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice");
    sim::nt::RequireNonNull(DriverObject, "IoCreateDevice", "DriverObject");
    sim::nt::RequireNonNull(DeviceObject, "IoCreateDevice", "DeviceObject");
    *DeviceObject = nullptr;
    std::u16string name = sim::nt::ToName(DeviceName);
    // A null DeviceName asks for an unnamed device; a name that is given must be a full path from
    // the root, starting with a backslash.
    if (DeviceName && (name.empty() || name[0] != u'\\')) return STATUS_OBJECT_NAME_INVALID;

    // The extension follows the device object, 16-byte aligned, zeroed.
    const size_t header = (sizeof(DEVICE_OBJECT) + 15) & ~size_t(15);
    // Device and extension share one block, so a single free releases both. The rounding works
    // like this: a 328-byte header gives 328 + 15 = 343, and clearing the low four bits leaves
    // 336.
    auto* device = static_cast<PDEVICE_OBJECT>(std::calloc(1, header + DeviceExtensionSize));
    if (!device) return STATUS_INSUFFICIENT_RESOURCES;
    // The last step that can fail. The device is not yet in the map or the driver's list, so
    // freeing the block undoes everything.
    if (DeviceName && !sim::nt::InsertDeviceName(name, device)) {
        std::free(device);
        return STATUS_OBJECT_NAME_COLLISION;
    }
    device->Type = IO_TYPE_DEVICE;
    // Leaves out the alignment padding, so it can be smaller than the block allocated.
    device->Size = USHORT(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = DeviceCharacteristics;
    // Null without an extension, rather than a pointer just past the block.
    device->DeviceExtension = DeviceExtensionSize ? reinterpret_cast<PUCHAR>(device) + header : nullptr;
    device->DeviceType = DeviceType;
    // A device on its own needs one stack location; attaching it to a stack raises this.
    device->StackSize = 1;
    {
        auto& devices = sim::nt::TheDevices();
        std::lock_guard guard(devices.lock);
        devices.states.emplace(device, sim::nt::DeviceState{});
        // Inserted at the head, so the driver's list runs from the newest device to the oldest.
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
    }
    // The creation reference is dropped by IoDeleteDevice; the memory goes
    // with the last reference, so a referenced device outlives its deletion.
    sim::nt::ObRegisterObject(device, "Device", [device] {
        auto& devices = sim::nt::TheDevices();
        {
            std::lock_guard guard(devices.lock);
            // The entry must go before the memory does. The allocator may hand the address out
            // again at once, and emplace would then keep the old entry with its delete_pending
            // set.
            devices.states.erase(device);
        }
        std::free(device);
    });
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice");
    {
        auto& devices = sim::nt::TheDevices();
        std::lock_guard guard(devices.lock);
        sim::nt::RequireDevice(DeviceObject, "IoDeleteDevice");
        auto& state = devices.states[DeviceObject];
        // Catches a second delete while references keep the entry alive; after that, RequireDevice
        // reports the address as unknown.
        if (state.delete_pending)
            sim::nt::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IO_DEVICE_DELETED_TWICE",
                              "IoDeleteDevice of a device already deleted", ULONG_PTR(DeviceObject));
        // A device still in a stack would leave its neighbour pointing at
        // freed memory: drivers detach before they delete.
        if (state.attached_to || DeviceObject->AttachedDevice)
            sim::nt::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IO_DEVICE_DELETED_WHILE_ATTACHED",
                              "IoDeleteDevice of a device that is still attached in a device stack",
                              ULONG_PTR(DeviceObject), ULONG_PTR(state.attached_to),
                              ULONG_PTR(DeviceObject->AttachedDevice));
        // From here on IoAttachDeviceToDeviceStack refuses to stack anything on this device.
        state.delete_pending = true;
        // Unlink from the driver's list of devices.
        for (PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject; *link; link = &(*link)->NextDevice) {
            // link is the address of the pointer that leads to the device, either the driver's
            // head or a predecessor's NextDevice, so the first device needs no special case.
            // Removing B from A, B, C stores C in A->NextDevice.
            if (*link == DeviceObject) {
                *link = DeviceObject->NextDevice;
                break;
            }
        }
        DeviceObject->NextDevice = nullptr;
    }
    sim::nt::RemoveDeviceName(DeviceObject);
    // Called after the lock is released: dropping the last reference runs the deleter, which takes
    // the same lock and would deadlock.
    ObDereferenceObject(DeviceObject);
}

PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IoAttachDeviceToDeviceStack");
    auto& devices = sim::nt::TheDevices();
    std::lock_guard guard(devices.lock);
    sim::nt::RequireDevice(SourceDevice, "IoAttachDeviceToDeviceStack");
    sim::nt::RequireDevice(TargetDevice, "IoAttachDeviceToDeviceStack");
    // The source goes above the whole stack, not directly on the target: if F already sits on
    // target P, the source is attached to F and F is returned.
    PDEVICE_OBJECT top = sim::nt::TopOf(TargetDevice);
    // A deleted device can still be here through its references. Null is returned before any link
    // has changed.
    if (devices.states[top].delete_pending) return nullptr;
    top->AttachedDevice = SourceDevice;
    devices.states[SourceDevice].attached_to = top;
    // Counts the layers from here down: 1 for P, 2 for F on it, 3 for a source on top. NewRequest
    // sizes its IRPs by this.
    SourceDevice->StackSize = CCHAR(top->StackSize + 1);
    // The stricter alignment wins, so a buffer that suits the top device also suits the ones
    // below.
    if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement)
        SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, and removes what is
// attached directly above it.
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IoDetachDevice");
    auto& devices = sim::nt::TheDevices();
    std::lock_guard guard(devices.lock);
    sim::nt::RequireDevice(TargetDevice, "IoDetachDevice");
    PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
    if (!above)
        sim::nt::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IO_DETACH_NOT_ATTACHED",
                          "IoDetachDevice of a device with nothing attached", ULONG_PTR(TargetDevice));
    // Both directions are cleared together, as IoDeleteDevice refuses a device while either link
    // is set.
    devices.states[above].attached_to = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

// Returns the device itself when nothing is attached to it. The caller owns the reference added
// here and must drop it with ObDereferenceObject.
PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "IoGetAttachedDeviceReference");
    PDEVICE_OBJECT top;
    {
        auto& devices = sim::nt::TheDevices();
        std::lock_guard guard(devices.lock);
        sim::nt::RequireDevice(DeviceObject, "IoGetAttachedDeviceReference");
        top = sim::nt::TopOf(DeviceObject);
    }
    ObReferenceObject(top);
    return top;
}

}  // extern "C"
