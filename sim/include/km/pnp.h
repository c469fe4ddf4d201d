#pragma once
// Plug and Play: hardware resource lists, the PnP requests a function driver
// sees, configuration-space requests answered by the bus driver, device
// interfaces, device properties of a physical device object, and the
// version query.
#include "../guiddef.h"
#include "../ntdef.h"
#include "dma.h"
#include "interrupt.h"
#include "io.h"

// Minor function codes of IRP_MJ_PNP.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_READ_CONFIG 0x0F
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_SURPRISE_REMOVAL 0x17

// ReadWriteConfig.WhichSpace: the function's PCI configuration space.
#define PCI_WHICHSPACE_CONFIG 0x0

// Resource descriptor types, share dispositions and flags.
typedef UCHAR CM_RESOURCE_TYPE;
#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceShareUndetermined 0
#define CmResourceShareDeviceExclusive 1
#define CmResourceShareDriverExclusive 2
#define CmResourceShareShared 3
#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE 0
#define CM_RESOURCE_INTERRUPT_LATCHED 1
#define CM_RESOURCE_MEMORY_READ_WRITE 0x0000
#define CM_RESOURCE_PORT_IO 0x0001

#pragma pack(push, 4)
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct {
            ULONG Level;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

typedef struct _CM_RESOURCE_LIST {
    ULONG Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;
#pragma pack(pop)
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 20);
static_assert(offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors) == 8);
static_assert(offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList) == 8);
static_assert(offsetof(CM_RESOURCE_LIST, List) == 4);

// Properties of a physical device object, as the PnP manager keeps them.
typedef enum {
    DevicePropertyDeviceDescription = 0,          // REG_SZ
    DevicePropertyHardwareID = 1,                 // REG_MULTI_SZ
    DevicePropertyCompatibleIDs = 2,              // REG_MULTI_SZ
    DevicePropertyClassName = 4,                  // REG_SZ
    DevicePropertyClassGuid = 5,                  // REG_SZ
    DevicePropertyDriverKeyName = 6,              // REG_SZ
    DevicePropertyManufacturer = 7,               // REG_SZ
    DevicePropertyFriendlyName = 8,               // REG_SZ
    DevicePropertyLocationInformation = 9,        // REG_SZ
    DevicePropertyPhysicalDeviceObjectName = 10,  // REG_SZ
    DevicePropertyLegacyBusType = 13,             // INTERFACE_TYPE
    DevicePropertyBusNumber = 14,                 // ULONG
    DevicePropertyEnumeratorName = 15,            // REG_SZ
    DevicePropertyAddress = 16,                   // ULONG: device number << 16 | function
} DEVICE_REGISTRY_PROPERTY;

extern "C" {
// The property into the caller's buffer; STATUS_BUFFER_TOO_SMALL with the
// needed size in ResultLength when it does not fit, STATUS_INVALID_DEVICE_REQUEST
// for a device that is not a physical device object, STATUS_OBJECT_NAME_NOT_FOUND
// for a property the device does not have. PASSIVE_LEVEL.
NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                   ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);

// Registers an interface of the class for the physical device object: its
// keys under DeviceClasses are created and its symbolic link ("\??\<instance
// path with # for \>#{class}\<reference>") is returned in a string the
// caller frees with RtlFreeUnicodeString. Registering again answers the same
// link. PASSIVE_LEVEL.
NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                         PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
// Enables or disables a registered interface: an enabled interface's link
// names the device in the object namespace and its "Linked" value is 1.
// Enabling an enabled interface answers STATUS_OBJECT_NAME_EXISTS, disabling a
// disabled one STATUS_OBJECT_NAME_NOT_FOUND; an unregistered link
// STATUS_OBJECT_NAME_NOT_FOUND. PASSIVE_LEVEL.
NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);

// The running system's version (10.0, build 19045 unless the machine was
// booted as another).
BOOLEAN NTAPI PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber, PUNICODE_STRING CSDVersion);

VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
}

// Minor function codes of IRP_MJ_POWER.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03
typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 } POWER_STATE_TYPE;

// Power states of a device and of the system.
typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE,
    *PDEVICE_POWER_STATE;
typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking,
    PowerSystemSleeping1,
    PowerSystemSleeping2,
    PowerSystemSleeping3,
    PowerSystemHibernate,
    PowerSystemShutdown,
    PowerSystemMaximum
} SYSTEM_POWER_STATE,
    *PSYSTEM_POWER_STATE;
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;
typedef struct _DEVICE_CAPABILITIES* PDEVICE_CAPABILITIES;
