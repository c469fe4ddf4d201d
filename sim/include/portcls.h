#pragma once
// Port-class framework: adapter drivers, adapter devices with their
// subdevices, ports (the WaveCyclic port with its DMA channels and service
// groups), resource lists and adapter power management.
//
// The framework owns an adapter's functional device object and the first
// PORT_CLASS_DEVICE_EXTENSION_SIZE bytes of its extension; the adapter
// driver may use the rest. Requests the adapter driver does not serve
// itself go to PcDispatchIrp. A start request reaches the adapter's start
// routine after the lower devices started, with the start's resource lists
// wrapped in an IResourceList; a removal detaches and deletes the
// functional device object after the lower devices saw it.
//
// Clients reach a WaveCyclic subdevice by kernel-streaming requests (ks.h)
// on the adapter device: a create of "\<subdevice name>" (the reference
// string of its device interfaces) opens its filter, and a create relative
// to the filter's file object opens a pin (KSSTRING_Pin, a backslash, the
// KSPIN_CONNECT and the KSDATAFORMAT). The filter answers the pin property
// set from the miniport's PCFILTER_DESCRIPTOR (count, data flow,
// communication, data ranges, data intersection through the miniport's
// DataRangeIntersection) after the items of the miniport's own automation
// tables; a pin answers KSPROPSETID_Connection state and data format (a new
// format reaches the stream's SetFormat once it passes the framework's
// checks) and the audio position, the stream requests of its direction, and
// its and its nodes' automation items. Requests of user-mode requestors are not modelled yet
// (STATUS_NOT_SUPPORTED).
#include "ks.h"
#include "unknown.h"
#include "wdm.h"

#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

// Power requests (IRP_MJ_POWER, km/pnp.h) carry their parameters in the
// stack location's Parameters.Others: Argument2 holds the POWER_STATE_TYPE
// and Argument3 the new state (a DEVICE_POWER_STATE or SYSTEM_POWER_STATE),
// each as a ULONG_PTR.

// Interface and class identifiers (this platform's own values).
inline constexpr GUID IID_IResourceList = {
    0x22C6AC60, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IPort = {0xB4C90A25, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortWaveCyclic = {
    0xB4C90A26, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IPortMidi = {0xB4C90A40, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IAdapterPowerManagement = {
    0x793417D0, 0x35FE, 0x11D1, {0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0}};
inline constexpr GUID IID_IMiniport = {0xB4C90A24, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniportWaveCyclic = {
    0xB4C90A27, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniportMidi = {
    0xB4C90A41, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IMiniportWaveCyclicStream = {
    0xB4C90A28, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IDmaChannel = {0x22C6AC61, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IMiniportMidiStream = {
    0xB4C90A42, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr GUID IID_IServiceSink = {0x22C6AC64, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IServiceGroup = {
    0x22C6AC65, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};
inline constexpr GUID IID_IUnregisterSubdevice = {
    0x16738177, 0xE199, 0x41F9, {0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21}};
inline constexpr GUID IID_IPortEvents = {0xA80F29C4, 0x5498, 0x11D2, {0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr GUID CLSID_PortWaveCyclic = {
    0xB4C90A2A, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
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

// Something the framework (or a service group) calls back when work is
// waiting for it.
struct IServiceSink : IUnknown {
    virtual void STDMETHODCALLTYPE RequestService() = 0;
};
typedef IServiceSink* PSERVICESINK;

// A group of service sinks that one RequestService walks.
struct IServiceGroup : IServiceSink {
    virtual NTSTATUS STDMETHODCALLTYPE AddMember(PSERVICESINK ServiceSink) = 0;
    virtual void STDMETHODCALLTYPE RemoveMember(PSERVICESINK ServiceSink) = 0;
    virtual void STDMETHODCALLTYPE SupportDelayedService() = 0;
    virtual void STDMETHODCALLTYPE RequestDelayedService(ULONGLONG ullDelay) = 0;
    virtual void STDMETHODCALLTYPE CancelDelayedService() = 0;
};
typedef IServiceGroup* PSERVICEGROUP;

// A DMA channel of a port: the common buffer a bus master and its miniport
// share. The buffer is allocated once (up to the channel's maximum length)
// and freed by FreeBuffer or with the channel; BufferSize is the part in
// use (the allocated size until SetBufferSize lowers it).
struct IDmaChannel : IUnknown {
    // STATUS_INVALID_PARAMETER for 0 or more than the maximum length,
    // STATUS_INVALID_DEVICE_STATE when a buffer is allocated already,
    // STATUS_INSUFFICIENT_RESOURCES without memory. PASSIVE_LEVEL.
    virtual NTSTATUS STDMETHODCALLTYPE AllocateBuffer(ULONG BufferSize,
                                                      PPHYSICAL_ADDRESS PhysicalAddressConstraint) = 0;
    virtual void STDMETHODCALLTYPE FreeBuffer() = 0;
    virtual ULONG STDMETHODCALLTYPE TransferCount() = 0;
    virtual ULONG STDMETHODCALLTYPE MaximumBufferSize() = 0;
    virtual ULONG STDMETHODCALLTYPE AllocatedBufferSize() = 0;
    virtual ULONG STDMETHODCALLTYPE BufferSize() = 0;
    virtual void STDMETHODCALLTYPE SetBufferSize(ULONG BufferSize) = 0;
    // Null / 0 while no buffer is allocated.
    virtual PVOID STDMETHODCALLTYPE SystemAddress() = 0;
    virtual PHYSICAL_ADDRESS STDMETHODCALLTYPE PhysicalAddress() = 0;
};
typedef IDmaChannel* PDMACHANNEL;

// A port: the framework's half of a subdevice, bound to a miniport.
// Init binds the port once: it keeps references to the miniport, the
// adapter's unknown and the resource list (both optional) until the port
// goes, then calls the miniport's Init of the port type (IMiniportWaveCyclic
// or IMiniportMidi) when the miniport has that interface; a failing
// miniport Init unbinds the port again and is answered.
// STATUS_INVALID_PARAMETER without an adapter device or a miniport,
// STATUS_INVALID_DEVICE_STATE when the port is already bound.
struct IPort : IUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                            PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) = 0;
};
typedef IPort* PPORT;
// The WaveCyclic port. Notify: a miniport's stream has moved on (from its
// interrupt's deferred procedure, up to DISPATCH_LEVEL); the port services
// the group, whose members (the port's pins) move the client's data
// between their buffers and the cyclic buffer at the stream's position.
// NewMasterDmaChannel: a bus-master channel for a stream's cyclic buffer
// (PASSIVE_LEVEL), on the adapter device the port was bound to
// (STATUS_INVALID_DEVICE_STATE before Init).
struct IPortWaveCyclic : IPort {
    virtual void STDMETHODCALLTYPE Notify(PSERVICEGROUP ServiceGroup) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown,
                                                           PRESOURCELIST ResourceList, ULONG MaximumLength,
                                                           BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                                                           DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed) = 0;
};
typedef IPortWaveCyclic* PPORTWAVECYCLIC;
struct IPortMidi : IPort {};
typedef IPortMidi* PPORTMIDI;

// ---- Filter descriptors: what a miniport's GetDescription answers ----

struct PCPROPERTY_ITEM;
struct PCMETHOD_ITEM;  // methods are not modelled: MethodCount is 0
struct PCEVENT_ITEM;

// The properties and events of a filter, a pin or a node, each item of
// its table's item size.
struct PCAUTOMATION_TABLE {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
};
static_assert(sizeof(PCAUTOMATION_TABLE) == 56);
static_assert(offsetof(PCAUTOMATION_TABLE, Events) == 40);

struct PCNODE_DESCRIPTOR {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
};
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32);

struct PCPIN_DESCRIPTOR {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
};
static_assert(sizeof(PCPIN_DESCRIPTOR) == 112);
static_assert(offsetof(PCPIN_DESCRIPTOR, KsPinDescriptor) == 24);

// A connection between two pins: FromNode/ToNode PCFILTER_NODE names a
// pin of the filter itself.
#define PCFILTER_NODE ULONG(-1)
struct PCCONNECTION_DESCRIPTOR {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16);

struct PCFILTER_DESCRIPTOR {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;  // bytes of one pin descriptor
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
};
typedef PCFILTER_DESCRIPTOR* PPCFILTER_DESCRIPTOR;
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 80);
static_assert(offsetof(PCFILTER_DESCRIPTOR, PinSize) == 16);
static_assert(offsetof(PCFILTER_DESCRIPTOR, Pins) == 24);
static_assert(offsetof(PCFILTER_DESCRIPTOR, Connections) == 56);

// What every miniport answers about its filter.
struct IMiniport : IUnknown {
    // The filter's pins, nodes and connections (the miniport's memory, valid
    // while the miniport lives); the port asks for it at each open of the
    // filter.
    virtual NTSTATUS STDMETHODCALLTYPE GetDescription(PPCFILTER_DESCRIPTOR* Description) = 0;
    // The format of pin PinId that best matches the client's DataRange and
    // the pin's own MatchingDataRange (whose major format, subformat and
    // specifier the port found equal to the client's), written to
    // ResultantFormat when OutputBufferLength is large enough;
    // *ResultantFormatLength its size. STATUS_NOT_IMPLEMENTED leaves the
    // intersection to the port's own default.
    virtual NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                             PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                                             PVOID ResultantFormat, PULONG ResultantFormatLength) = 0;
};

// A wave stream of a WaveCyclic miniport: one pin instance over a cyclic
// buffer. SetState comes one step at a time (the port walks stop, acquire,
// pause, run and back); GetPosition is the byte offset in the cyclic buffer
// where the hardware plays (render) or records (capture), called up to
// DISPATCH_LEVEL from the port's service path.
struct IMiniportWaveCyclicStream : IUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE SetFormat(PKSDATAFORMAT DataFormat) = 0;
    virtual ULONG STDMETHODCALLTYPE SetNotificationFreq(ULONG Interval, PULONG FramingSize) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE State) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG Position) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(PLONGLONG PhysicalPosition) = 0;
    virtual void STDMETHODCALLTYPE Silence(PVOID Buffer, ULONG ByteCount) = 0;
};
typedef IMiniportWaveCyclicStream* PMINIPORTWAVECYCLICSTREAM;

struct IMiniportWaveCyclic : IMiniport {
    virtual NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                                            PPORTWAVECYCLIC Port) = 0;
    // A stream of pin `Pin` in the format (checked by the port against the
    // pin's data ranges); it hands back its DMA channel (the cyclic buffer,
    // referenced) and a referenced service group whose service requests
    // (the port's Notify) make the port move data, or null.
    virtual NTSTATUS STDMETHODCALLTYPE NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown,
                                                 POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
                                                 PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                                                 PSERVICEGROUP* ServiceGroup) = 0;
};

// A MIDI stream of a miniport: one pin instance moving bytes. Write runs
// in the caller's context; Read in the port's service path (up to
// DISPATCH_LEVEL) after the stream's service group asked for service. Each
// answers the bytes it moved, possibly fewer than asked (0: nothing now).
struct IMiniportMidiStream : IUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE SetFormat(PKSDATAFORMAT DataFormat) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE State) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) = 0;
};
typedef IMiniportMidiStream* PMINIPORTMIDISTREAM;

struct IMiniportMidi : IMiniport {
    // *ServiceGroup: a referenced group the port services the miniport's
    // streams through, or null.
    virtual NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTMIDI Port,
                                            PSERVICEGROUP* ServiceGroup) = 0;
    // A stream of pin `Pin`; *ServiceGroup: a referenced group whose service
    // requests make the port call the stream's Read, or null.
    virtual NTSTATUS STDMETHODCALLTYPE NewStream(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                                 ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                                                 PSERVICEGROUP* ServiceGroup) = 0;
};

// Every port has it: takes a subdevice registered with PcRegisterSubdevice
// (Unknown: the port it was registered with) off its adapter device again.
// STATUS_NOT_FOUND when it is not registered there.
struct IUnregisterSubdevice : IUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) = 0;
};
typedef IUnregisterSubdevice* PUNREGISTERSUBDEVICE;

// Every port has it: the port's list of enabled events, and their signal.
// GenerateEventList signals every entry on the list that matches: a null Set
// matches every set and id; a pin (node) event matches entries of that pin
// (node) only. The entries are the framework's memory (they outlive the
// handler's call); DISPATCH_LEVEL at most.
struct IPortEvents : IUnknown {
    virtual void STDMETHODCALLTYPE AddEventToEventList(PKSEVENT_ENTRY EventEntry) = 0;
    virtual void STDMETHODCALLTYPE GenerateEventList(const GUID* Set, ULONG EventId, BOOLEAN PinEvent, ULONG PinId,
                                                     BOOLEAN NodeEvent, ULONG NodeId) = 0;
};
typedef IPortEvents* PPORTEVENTS;

// ---- Automation requests: what a property or event handler is given ----

struct PCPROPERTY_REQUEST;
struct PCEVENT_REQUEST;
typedef NTSTATUS(NTAPI* PCPFNPROPERTY_HANDLER)(PCPROPERTY_REQUEST* PropertyRequest);
typedef NTSTATUS(NTAPI* PCPFNEVENT_HANDLER)(PCEVENT_REQUEST* EventRequest);

struct PCPROPERTY_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;  // KSPROPERTY_TYPE_* the item supports
    PCPFNPROPERTY_HANDLER Handler;
};
static_assert(sizeof(PCPROPERTY_ITEM) == 24);

// MajorTarget: the miniport's unknown; Node: the node, or ULONG(-1) for a
// filter or pin property; Verb: KSPROPERTY_TYPE_*. Instance is what follows
// the KSPROPERTY in the request (a pin's KSP_PIN id, a channel number);
// ValueSize holds the caller's buffer size and receives the reply's size.
struct PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};
typedef PCPROPERTY_REQUEST* PPCPROPERTY_REQUEST;
static_assert(sizeof(PCPROPERTY_REQUEST) == 72);
static_assert(offsetof(PCPROPERTY_REQUEST, Verb) == 32);
static_assert(offsetof(PCPROPERTY_REQUEST, ValueSize) == 48);

#define PCEVENT_VERB_NONE 0
#define PCEVENT_VERB_ADD 1
#define PCEVENT_VERB_REMOVE 2
#define PCEVENT_VERB_SUPPORT 4

struct PCEVENT_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
};
static_assert(sizeof(PCEVENT_ITEM) == 24);

struct PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb;  // PCEVENT_VERB_*
    PIRP Irp;
};
typedef PCEVENT_REQUEST* PPCEVENT_REQUEST;
static_assert(sizeof(PCEVENT_REQUEST) == 56);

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
// A service group of the framework, one reference held by the caller:
// RequestService calls each member's RequestService (up to DISPATCH_LEVEL);
// AddMember references the sink (STATUS_INSUFFICIENT_RESOURCES without
// pool), RemoveMember drops it. Aggregation is not modelled.
NTSTATUS NTAPI PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);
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
