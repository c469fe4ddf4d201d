#pragma once
// The device header at the end of every device extension the driver
// creates: what a request's dispatch needs to know about its device.
#include "card/init_status.h"
#include "portcls.h"
#include "wdm.h"

struct CardInstance;
struct DeviceHeader;
struct _IRP;
struct _IO_STACK_LOCATION;

constexpr ULONG DeviceKindCard = 0xC211;
constexpr ULONG DeviceKindAsio = 0xC216;

typedef void (*DeviceLockRoutine)(int release);
typedef NTSTATUS (*DeviceDispatchRoutine)(DeviceHeader* header, _IRP* irp, _IO_STACK_LOCATION* stack);

struct DeviceHeader {
    ULONG Active;     // 0 for a card device, 1 for the ASIO device
    ULONG Kind;       // DeviceKindCard or DeviceKindAsio
    ULONG Number;     // the ASIO device's three-digit number
    PCWSTR BaseName;  // "" or "\Device\nixorak4Asio"
    DeviceLockRoutine Lock;
    DeviceDispatchRoutine Dispatch;
    PVOID Context;           // the card instance, or the driver globals for the ASIO device
    CardInstance* Instance;  // while the card is started
    PDEVICE_OBJECT Pdo;
    UNICODE_STRING InterfaceLink;  // control device interface, or the ASIO device's DOS link
    InitStatus Status;
};

// Every device extension the driver creates has this size; the header is
// its last part, the port-class framework owns what comes before it.
constexpr ULONG DeviceExtensionBytes = 672;
static_assert(sizeof(DeviceHeader) <= DeviceExtensionBytes - PORT_CLASS_DEVICE_EXTENSION_SIZE,
              "the device header fits behind the port-class part of the extension");
inline DeviceHeader* DeviceHeaderOf(PDEVICE_OBJECT device) {
    return reinterpret_cast<DeviceHeader*>(static_cast<PUCHAR>(device->DeviceExtension) + DeviceExtensionBytes -
                                           sizeof(DeviceHeader));
}

// A card device's header: its kind, the driver mutex as its lock and the
// control dispatch; the instance (null before the start) as its context.
void FillCardHeader(DeviceHeader* header, CardInstance* instance);
