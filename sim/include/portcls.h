#pragma once
// Port-class framework: adapter drivers, adapter devices with their
// subdevices, ports, resource lists and adapter power management.
//
// The framework owns an adapter's functional device object and the first
// PORT_CLASS_DEVICE_EXTENSION_SIZE bytes of its extension; the adapter
// driver may use the rest. Requests the adapter driver does not serve
// itself go to PcDispatchIrp. A start request reaches the adapter's start
// routine after the lower devices started, with the start's resource lists
// wrapped in an IResourceList; a removal detaches and deletes the
// functional device object after the lower devices saw it.
#include "unknown.h"
#include "wdm.h"

#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

// Power requests (IRP_MJ_POWER, km/pnp.h) carry their parameters in the
// stack location's Parameters.Others: Argument2 holds the POWER_STATE_TYPE
// and Argument3 the new state (a DEVICE_POWER_STATE or SYSTEM_POWER_STATE),
// each as a ULONG_PTR.

// Interface and class identifiers (this platform's own values).
inline constexpr GUID IID_IResourceList = {0x22C6AC60, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IPort = {0xB4C90A25, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortWaveCyclic = {0xB4C90A26, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortMidi = {0xB4C90A40, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IAdapterPowerManagement = {0x793417D0, 0x35FE, 0x11D1, {0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0}};
inline constexpr GUID CLSID_PortWaveCyclic = {0xB4C90A2A, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID CLSID_PortMidi = {0xB4C90A43, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

// The resource lists of a start request.
struct IResourceList : IUnknown {
    virtual ULONG STDMETHODCALLTYPE NumberOfEntries() = 0;
    virtual ULONG STDMETHODCALLTYPE NumberOfEntriesOfType(CM_RESOURCE_TYPE Type) = 0;
    // The Index-th descriptor of the type, or null.
    virtual PCM_PARTIAL_RESOURCE_DESCRIPTOR STDMETHODCALLTYPE FindTranslatedEntry(CM_RESOURCE_TYPE Type,
                                                                                 ULONG Index) = 0;
    virtual PCM_PARTIAL_RESOURCE_DESCRIPTOR STDMETHODCALLTYPE FindUntranslatedEntry(CM_RESOURCE_TYPE Type,
                                                                                   ULONG Index) = 0;
    virtual PCM_RESOURCE_LIST STDMETHODCALLTYPE TranslatedList() = 0;
    virtual PCM_RESOURCE_LIST STDMETHODCALLTYPE UntranslatedList() = 0;
};
typedef IResourceList* PRESOURCELIST;

// A port: the framework's half of a subdevice, bound to a miniport.
// Init binds the port once: it keeps references to the miniport, the
// adapter's unknown and the resource list (both optional) until the port
// goes. STATUS_INVALID_PARAMETER without an adapter device or a miniport,
// STATUS_INVALID_DEVICE_STATE when the port is already bound.
struct IPort : IUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                            PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) = 0;
};
typedef IPort* PPORT;
struct IPortWaveCyclic : IPort {};
struct IPortMidi : IPort {};

// What an adapter offers for power management.
struct IAdapterPowerManagement : IUnknown {
    virtual void STDMETHODCALLTYPE PowerChangeState(POWER_STATE NewState) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE QueryPowerChangeState(POWER_STATE NewStateQuery) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) = 0;
};

typedef NTSTATUS(NTAPI* PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

extern "C" {
// Makes the framework the driver's dispatcher: AddDevice is registered in
// the driver extension, every major function goes to PcDispatchIrp and the
// unload routine is the framework's. PASSIVE_LEVEL, from DriverEntry.
NTSTATUS NTAPI PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                         PDRIVER_ADD_DEVICE AddDevice);
// Creates the adapter's functional device object (FILE_DEVICE_KS, an
// extension of DeviceExtensionSize bytes, at least the framework's own part;
// 0 means just that) attached above the physical device object, with room
// for MaxObjects subdevices.
NTSTATUS NTAPI PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                  PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
// The framework's handling of a request on one of its adapter devices.
NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// A new port of the class (CLSID_PortWaveCyclic, CLSID_PortMidi), one
// reference held by the caller; STATUS_NOT_SUPPORTED for another class,
// STATUS_INVALID_PARAMETER without OutPort, STATUS_INSUFFICIENT_RESOURCES
// when pool runs out. *OutPort is null on failure.
NTSTATUS NTAPI PcNewPort(PPORT* OutPort, REFCLSID ClassId);
// A resource list object over copies of the two lists (both, or neither
// for a device without resources), counted and searched over the first full
// descriptor's partial descriptors; the two must have the same number of
// them. Aggregation (an OuterUnknown) is not modelled.
NTSTATUS NTAPI PcNewResourceList(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                 PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources);
// Registers a subdevice (a port bound to its miniport) under a name unique
// on the adapter device; the framework keeps a reference until the device
// is removed. STATUS_INSUFFICIENT_RESOURCES when the MaxObjects slots are
// taken, STATUS_OBJECT_NAME_COLLISION for a name in use.
NTSTATUS NTAPI PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PCWSTR Name, PUNKNOWN Unknown);
// Registers the adapter's IAdapterPowerManagement (queried from Unknown)
// for the adapter device pvContext, replacing (and releasing) one registered
// before; its PowerChangeState is called on every device power change (after
// the lower devices powered up, before they power down) and its
// QueryPowerChangeState answers device power queries. The framework holds a
// reference until removal.
NTSTATUS NTAPI PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext);
}
