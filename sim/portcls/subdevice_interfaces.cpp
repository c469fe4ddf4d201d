// The device interfaces of a registered subdevice: the framework registers
// one per category of the miniport's filter on the adapter's physical
// device object, with the subdevice's name as reference string, so that a
// client finds the filter by category and opens it by that name. They are
// enabled while the device runs.
#include "automation.h"
#include "framework.h"
#include "km/pnp.h"

namespace sim::portcls {
namespace {

constexpr ULONG kMostDefaultCategories = 3;

bool IsStreamingPin(const PCPIN_DESCRIPTOR& pin) {
    const KSPIN_COMMUNICATION communication = pin.KsPinDescriptor.Communication;
    return communication == KSPIN_COMMUNICATION_SINK || communication == KSPIN_COMMUNICATION_BOTH;
}

// The filter descriptor of the port's bound miniport, or null. The
// descriptor is the miniport's and lives while the port stays bound.
const PCFILTER_DESCRIPTOR* DescriptorOf(PUNKNOWN port) {
    PVOID found = nullptr;
    if (!NT_SUCCESS(port->QueryInterface(kPortBindingId, &found)) || !found) return nullptr;
    PUNKNOWN miniport_unknown = static_cast<PortBinding*>(found)->Miniport();
    port->Release();
    PVOID miniport = nullptr;
    if (!miniport_unknown || !NT_SUCCESS(miniport_unknown->QueryInterface(IID_IMiniport, &miniport)) || !miniport)
        return nullptr;
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    const NTSTATUS status = static_cast<IMiniport*>(miniport)->GetDescription(&descriptor);
    static_cast<IMiniport*>(miniport)->Release();
    if (!NT_SUCCESS(status) || !descriptor) return nullptr;
    if (descriptor->PinCount && (!descriptor->Pins || descriptor->PinSize < sizeof(PCPIN_DESCRIPTOR))) return nullptr;
    return descriptor;
}

// Without a category list of its own a filter is an audio filter, a render
// filter when a streaming pin takes data in, a capture filter when one
// gives data out.
ULONG DefaultCategories(const PCFILTER_DESCRIPTOR& filter, const GUID** categories) {
    bool render = false, capture = false;
    for (ULONG i = 0; i < filter.PinCount; ++i) {
        const PCPIN_DESCRIPTOR& pin = PinAt(filter, i);
        if (!IsStreamingPin(pin)) continue;
        render = render || pin.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_IN;
        capture = capture || pin.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    }
    ULONG count = 0;
    categories[count++] = &KSCATEGORY_AUDIO;
    if (render) categories[count++] = &KSCATEGORY_RENDER;
    if (capture) categories[count++] = &KSCATEGORY_CAPTURE;
    return count;
}

void FreeLinks(PUNICODE_STRING links, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        IoSetDeviceInterfaceState(&links[i], FALSE);
        RtlFreeUnicodeString(&links[i]);
    }
    if (links) ExFreePoolWithTag(links, kInterfaceLinksTag);
}

}  // namespace

NTSTATUS RegisterFilterInterfaces(AdapterDevice& adapter, PUNKNOWN port, PCUNICODE_STRING name, Subdevice* subdevice) {
    subdevice->links = nullptr;
    subdevice->link_count = 0;
    const PCFILTER_DESCRIPTOR* filter = DescriptorOf(port);
    if (!filter) return STATUS_SUCCESS;
    const GUID* defaults[kMostDefaultCategories];
    ULONG count = filter->CategoryCount;
    const bool own_list = count && filter->Categories;
    if (!own_list) count = DefaultCategories(*filter, defaults);
    auto category = [&](ULONG i) { return own_list ? &filter->Categories[i] : defaults[i]; };
    auto* links = static_cast<PUNICODE_STRING>(
        ExAllocatePoolWithTag(NonPagedPool, count * sizeof(UNICODE_STRING), kInterfaceLinksTag));
    if (!links) return STATUS_INSUFFICIENT_RESOURCES;
    UNICODE_STRING reference = *name;
    ULONG made = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (; made < count && NT_SUCCESS(status); ++made) {
        links[made] = UNICODE_STRING{};
        status = IoRegisterDeviceInterface(adapter.pdo, category(made), &reference, &links[made]);
        if (NT_SUCCESS(status)) {
            status = IoSetDeviceInterfaceState(&links[made], TRUE);
            // An interface the adapter driver enabled itself is as good.
            if (status == STATUS_OBJECT_NAME_EXISTS) status = STATUS_SUCCESS;
            if (!NT_SUCCESS(status)) RtlFreeUnicodeString(&links[made]);
        }
    }
    if (!NT_SUCCESS(status)) {
        FreeLinks(links, made - 1);
        return status;
    }
    subdevice->links = links;
    subdevice->link_count = count;
    return STATUS_SUCCESS;
}

void SetFilterInterfaces(const Subdevice& subdevice, BOOLEAN enable) {
    for (ULONG i = 0; i < subdevice.link_count; ++i) IoSetDeviceInterfaceState(&subdevice.links[i], enable);
}

void FreeFilterInterfaces(Subdevice& subdevice) {
    FreeLinks(subdevice.links, subdevice.link_count);
    subdevice.links = nullptr;
    subdevice.link_count = 0;
}

// The interface calls take no lock of the framework's and call nothing
// back, so they may run under the adapter's lock.
void SetAdapterInterfacesLocked(AdapterDevice& adapter, BOOLEAN enable) {
    for (ULONG i = 0; i < adapter.subdevice_count; ++i) SetFilterInterfaces(adapter.Subdevices()[i], enable);
}

}  // namespace sim::portcls
