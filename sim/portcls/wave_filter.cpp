// WaveCyclic filters: the file object of an opened wave subdevice, its
// property and event requests, and the creation of its pins.
#include "wave_filter.h"

#include <cstring>

#include "wave_pin.h"

namespace sim::portcls {
namespace {

constexpr char16_t kPinName[] = KSSTRING_Pin u"\\";
// Counted in bytes, as UNICODE_STRING counts its Length, and without the terminating null, because
// the connection parameters start right after the backslash.
constexpr ULONG kPinNameBytes = (sizeof kPinName) - sizeof(char16_t);

bool IsStreamingPin(const PCPIN_DESCRIPTOR& pin) {
    const KSPIN_COMMUNICATION communication = pin.KsPinDescriptor.Communication;
    return communication == KSPIN_COMMUNICATION_SINK || communication == KSPIN_COMMUNICATION_BOTH;
}

// The connection a client asks for, checked as the framework checks it
// before the miniport sees the format.
NTSTATUS CheckConnect(const PCFILTER_DESCRIPTOR& filter, const KSPIN_CONNECT& connect, const KSDATAFORMAT& format,
                      ULONG format_bytes) {
    // The id comes from the client, so it is bounded before PinAt uses it. TakeInstance later
    // indexes instances_ with the same id and relies on this check.
    if (connect.PinId >= filter.PinCount) return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR& pin = PinAt(filter, connect.PinId);
    if (!IsStreamingPin(pin)) return STATUS_INVALID_DEVICE_REQUEST;
    // Pins connect to the client here, never to another pin.
    if (connect.PinToHandle) return STATUS_NOT_SUPPORTED;
    // Pins of this framework list no interfaces or mediums: the standard ones.
    if (connect.Interface.Set != KSINTERFACESETID_Standard || connect.Interface.Id != KSINTERFACE_STANDARD_STREAMING ||
        connect.Medium.Set != KSMEDIUMSETID_Standard || connect.Medium.Id != KSMEDIUM_TYPE_ANYINSTANCE)
        return STATUS_NO_MATCH;
    // FormatSize is the client's claim and format_bytes is what arrived with the name, so a format
    // claiming more than was sent is refused before it is matched.
    NTSTATUS status = CheckFormatSize(format, format_bytes);
    if (!NT_SUCCESS(status)) return status;
    const KSPIN_DESCRIPTOR& descriptor = pin.KsPinDescriptor;
    // One matching range is enough. Null entries are skipped, and a pin without ranges accepts no
    // format.
    for (ULONG i = 0; i < descriptor.DataRangesCount; ++i)
        if (descriptor.DataRanges[i] && RangesMatch(format, *descriptor.DataRanges[i])) return STATUS_SUCCESS;
    return STATUS_NO_MATCH;
}

}  // namespace

WaveFilter::WaveFilter(PortWaveCyclic* port, IMiniportWaveCyclic* miniport, const PCFILTER_DESCRIPTOR* descriptor)
    : port_(port),
      miniport_(miniport),
      descriptor_(descriptor),
      instances_(descriptor->PinCount),
      events_(&port->Events()) {
    // Both references last until the destructor; the miniport's also keeps descriptor_ valid.
    port_->AddRef();
    miniport_->AddRef();
}

WaveFilter::~WaveFilter() {
    // The events go first: events_ was built on the port's own event object, and as a member it is
    // destroyed only after this body has dropped the port reference.
    events_.DisableAll();
    miniport_->Release();
    port_->Release();
}

bool WaveFilter::TakeInstance(ULONG pin) {
    const PCPIN_DESCRIPTOR& descriptor = PinAt(*descriptor_, pin);
    // The lock spans test and increment, so two opens cannot both take the last instance. With a
    // limit of 1, the first open finds 0 and leaves 1; the second finds 1 and is refused before
    // the port's global count is touched. A global refusal leaves this filter's count unchanged.
    std::lock_guard guard(lock_);
    if (instances_[pin] >= descriptor.MaxFilterInstanceCount) return false;
    if (!port_->TakeGlobalInstance(pin, descriptor.MaxGlobalInstanceCount)) return false;
    ++instances_[pin];
    return true;
}

// Undoes exactly one successful TakeInstance, in both counts. The pin's destructor calls it, or
// OpenWavePin when no pin could be allocated. The count is unsigned, so an unmatched call at 0
// would wrap and block later opens.
void WaveFilter::ReturnInstance(ULONG pin) {
    std::lock_guard guard(lock_);
    --instances_[pin];
    port_->ReturnGlobalInstance(pin);
}

NTSTATUS WaveFilter::DeviceControl(PIRP irp) {
    const KsBuffers buffers = BuffersOf(irp);
    const PCFILTER_DESCRIPTOR& filter = *descriptor_;
    AutomationTarget target;
    ULONG instance = 0;
    ULONG_PTR information = 0;
    NTSTATUS status;
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY:
        status = ResolveTarget(filter, buffers, KSPROPERTY_TYPE_TOPOLOGY, filter.AutomationTable, miniport_, nullptr,
                               &target, &instance);
        if (NT_SUCCESS(status)) status = HandleProperty(target, irp, buffers, instance, &information);
        // The miniport's items come first; the pin set's others are the
        // framework's.
        if (status == STATUS_NOT_FOUND && target.node == ULONG(-1))
            status = PinProperty(filter, miniport_, buffers, &information);
        break;
    case IOCTL_KS_ENABLE_EVENT:
        status = ResolveTarget(filter, buffers, KSEVENT_TYPE_TOPOLOGY, filter.AutomationTable, miniport_, nullptr,
                               &target, &instance);
        // A pin passes its own id as the last argument; the filter has none and passes ULONG(-1).
        if (NT_SUCCESS(status)) status = events_.Enable(target, irp, buffers, ULONG(-1));
        break;
    case IOCTL_KS_DISABLE_EVENT: status = events_.Disable(irp, buffers); break;
    default: status = STATUS_INVALID_DEVICE_REQUEST; break;
    }
    return CompleteWith(irp, status, information);
}

NTSTATUS WaveFilter::CreateChild(PIRP irp, PFILE_OBJECT file) {
    UNREFERENCED_PARAMETER(irp);
    const UNICODE_STRING& name = file->FileName;
    // Testing the length first keeps the comparison inside the name.
    if (name.Length < kPinNameBytes || std::memcmp(name.Buffer, kPinName, kPinNameBytes) != 0)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    const ULONG bytes = name.Length - kPinNameBytes;
    // Both fixed structures must be present before either is read; this also keeps the format size
    // computed below from wrapping.
    if (bytes < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) return STATUS_INVALID_BUFFER_SIZE;
    // The parameters sit unaligned in the name: the pin keeps an aligned copy.
    auto* connect = static_cast<KSPIN_CONNECT*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kPinConnectTag));
    if (!connect) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(connect, reinterpret_cast<const UCHAR*>(name.Buffer) + kPinNameBytes, bytes);
    auto* format = reinterpret_cast<KSDATAFORMAT*>(connect + 1);
    NTSTATUS status = CheckConnect(*descriptor_, *connect, *format, bytes - ULONG(sizeof(KSPIN_CONNECT)));
    // Taken last, once the pin id is known to be valid, so a failure here leaves only the block to
    // free.
    if (NT_SUCCESS(status) && !TakeInstance(connect->PinId)) status = STATUS_INSUFFICIENT_RESOURCES;
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(connect, kPinConnectTag);
        return status;
    }
    // The block and the instance now belong to OpenWavePin, which gives both back when it fails;
    // freeing them here as well would release them twice.
    return OpenWavePin(this, file, connect, format);
}

NTSTATUS OpenWaveFilter(PortWaveCyclic* port, IMiniportWaveCyclic* miniport, PFILE_OBJECT file) {
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    NTSTATUS status = miniport->GetDescription(&descriptor);
    if (!NT_SUCCESS(status)) return status;
    // Null tables are accepted only with a zero count, and entries may be larger than the standard
    // structure but not smaller.
    if (!descriptor ||
        (descriptor->PinCount && (!descriptor->Pins || descriptor->PinSize < sizeof(PCPIN_DESCRIPTOR))) ||
        (descriptor->NodeCount && (!descriptor->Nodes || descriptor->NodeSize < sizeof(PCNODE_DESCRIPTOR))))
        return STATUS_UNSUCCESSFUL;
    WaveFilter* filter = WaveFilter::New(NonPagedPool, kWaveFilterTag, port, miniport, descriptor);
    if (!filter) return STATUS_INSUFFICIENT_RESOURCES;
    // FsContext is an untyped pointer and WaveFilter has two bases, so the KsObject address is
    // stored, as OpenWavePin does for pins.
    file->FsContext = static_cast<KsObject*>(filter);
    return STATUS_SUCCESS;
}

}  // namespace sim::portcls
