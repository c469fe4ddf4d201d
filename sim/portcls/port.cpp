// Ports: creation by class, and the binding every port type shares.
#include "port.h"

namespace sim::portcls {

// Covers a port that goes while still bound. After an earlier Unbind the pointers are already
// null, so nothing is released twice.
PortBinding::~PortBinding() { Unbind(); }

void PortBinding::Unbind() {
    PDEVICE_OBJECT device;
    PUNKNOWN miniport, adapter;
    PRESOURCELIST resources;
    {
        // Swapping each pointer for null under the lock leaves one caller owning each reference,
        // and clearing bound_ lets a later Bind succeed.
        std::lock_guard guard(lock_);
        device = std::exchange(device_, nullptr);
        miniport = std::exchange(miniport_, nullptr);
        adapter = std::exchange(adapter_, nullptr);
        resources = std::exchange(resources_, nullptr);
        bound_ = false;
    }
    // Outside the lock: a release may destroy a miniport that holds this
    // port.
    if (resources) resources->Release();
    if (adapter) adapter->Release();
    if (miniport) miniport->Release();
    // Dropped last, so the device object's memory outlasts any destructor the releases above run.
    if (device) ObDereferenceObject(device);
}

void PortEventList::Add(PKSEVENT_ENTRY entry) {
    std::lock_guard guard(lock_);
    // Tail insert into a circular list headed by entries_. On an empty list entries_.Blink is the
    // head itself, so the same four writes also link a first entry.
    entry->ListEntry.Flink = &entries_;
    entry->ListEntry.Blink = entries_.Blink;
    entries_.Blink->Flink = &entry->ListEntry;
    entries_.Blink = &entry->ListEntry;
}

void PortEventList::Remove(PKSEVENT_ENTRY entry) {
    std::lock_guard guard(lock_);
    for (PLIST_ENTRY link = entries_.Flink; link != &entries_; link = link->Flink) {
        // The entry is looked up by address before its links are used, so removing one whose links
        // were already nulled does nothing.
        if (link != &entry->ListEntry) continue;
        link->Blink->Flink = link->Flink;
        link->Flink->Blink = link->Blink;
        link->Flink = link->Blink = nullptr;
        return;
    }
}

void PortEventList::Generate(const GUID* set, ULONG event_id, BOOLEAN pin_event, ULONG pin_id, BOOLEAN node_event,
                             ULONG node_id) {
    std::lock_guard guard(lock_);
    for (PLIST_ENTRY link = entries_.Flink; link != &entries_; link = link->Flink) {
        auto* entry = CONTAINING_RECORD(link, KSEVENT_ENTRY, ListEntry);
        // A null set matches every entry and leaves event_id unused: with set null, pin_event TRUE
        // and pin_id 2, every entry with PinId 2 is signalled, whatever its EventId.
        if (set && (!entry->EventSet || *entry->EventSet != *set || entry->EventId != event_id)) continue;
        if (pin_event && entry->PinId != pin_id) continue;
        if (node_event && entry->NodeId != node_id) continue;
        // Counted before the event is set, so a client woken by it finds the new count. Entries
        // with another notification type are only counted.
        InterlockedIncrement(&entry->SignalCount);
        if (entry->EventData && entry->EventData->NotificationType == KSEVENTF_EVENT_OBJECT)
            KeSetEvent(static_cast<PKEVENT>(entry->EventData->EventObject.Event), IO_NO_INCREMENT, FALSE);
    }
}

NTSTATUS PortBinding::Bind(PDEVICE_OBJECT device, PUNKNOWN miniport, PUNKNOWN adapter, PRESOURCELIST resources) {
    if (!FindAdapterDevice(device) || !miniport) return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard guard(lock_);
        // A bound port refuses a second Bind until Unbind has run.
        if (bound_) return STATUS_INVALID_DEVICE_STATE;
        bound_ = true;
        device_ = device;
        miniport_ = miniport;
        adapter_ = adapter;
        resources_ = resources;
    }
    // The device stays valid memory as long as a port refers to it, even
    // past its removal.
    ObReferenceObject(device);
    miniport->AddRef();
    if (adapter) adapter->AddRef();
    if (resources) resources->AddRef();
    return STATUS_SUCCESS;
}

}  // namespace sim::portcls

// Picks the factory by class id and hands its single reference to the caller; on failure after the
// null check *OutPort stays null.
extern "C" NTSTATUS NTAPI PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    using namespace sim::portcls;
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "PcNewPort");
    if (!OutPort) return STATUS_INVALID_PARAMETER;
    *OutPort = nullptr;
    PPORT port;
    if (ClassId == CLSID_PortWaveCyclic)
        port = NewPortWaveCyclic();
    else if (ClassId == CLSID_PortMidi)
        port = NewPortMidi();
    else
        return STATUS_NOT_SUPPORTED;
    if (!port) return STATUS_INSUFFICIENT_RESOURCES;
    *OutPort = port;
    return STATUS_SUCCESS;
}
