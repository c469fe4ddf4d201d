#pragma once
// I/O manager, as far as the package uses it so far: device objects, device
// interface keys and target-device-change reports.
#include "../ntdef.h"
#include "object.h"

struct _DRIVER_OBJECT;
struct _FILE_OBJECT;
typedef struct _FILE_OBJECT* PFILE_OBJECT;

typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    struct _DEVICE_OBJECT* NextDevice;
    struct _DEVICE_OBJECT* AttachedDevice;
    ULONG Flags;
    ULONG Characteristics;
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    CCHAR StackSize;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

// Custom target-device-change notification. CustomDataBuffer holds the
// sender's data; NameBufferOffset is -1 when it holds no text.
typedef struct _TARGET_DEVICE_CUSTOM_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event;
    PFILE_OBJECT FileObject;
    LONG NameBufferOffset;
    UCHAR CustomDataBuffer[1];
} TARGET_DEVICE_CUSTOM_NOTIFICATION, *PTARGET_DEVICE_CUSTOM_NOTIFICATION;
static_assert(offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, Event) == 4);
static_assert(offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, FileObject) == 24);
static_assert(offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, NameBufferOffset) == 32);
static_assert(offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer) == 36);

typedef VOID(NTAPI DEVICE_CHANGE_COMPLETE_CALLBACK)(PVOID Context);
typedef DEVICE_CHANGE_COMPLETE_CALLBACK* PDEVICE_CHANGE_COMPLETE_CALLBACK;

extern "C" {
// Reports a custom change of the physical device object to its listeners
// later, on a worker thread; the callback runs when the report is done, and
// the caller keeps the notification until then.
NTSTATUS NTAPI IoReportTargetDeviceChangeAsynchronous(PDEVICE_OBJECT PhysicalDeviceObject,
                                                      PVOID NotificationStructure,
                                                      PDEVICE_CHANGE_COMPLETE_CALLBACK Callback, PVOID Context);

// The key of a registered device interface, named by its symbolic link
// ("\??\<device instance with # for \>#{class}\<reference>"): the interface's
// "Device Parameters" key under
// HKLM\SYSTEM\CurrentControlSet\Control\DeviceClasses. Fails with
// STATUS_OBJECT_NAME_NOT_FOUND when the interface is not registered.
NTSTATUS NTAPI IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                                PHANDLE DeviceInterfaceKey);
}
