// Automation: property and event requests through a miniport's tables.
#include "automation.h"

#include <memory>
#include <new>

#include "ksmedia.h"
#include "nt/thread.h"
#include "win32/event_object.h"

namespace sim::portcls {
namespace {

// Walks the table in steps of item_size, not sizeof(Item), as a miniport's items may be larger
// structures that begin with an Item: with 40-byte items, the third lies at byte 80. A smaller
// step is refused, since reads would run past each item. The first match wins; an item without a
// set is passed over.
template <typename Item>
const Item* FindItem(const Item* items, ULONG count, ULONG item_size, const GUID& set, ULONG id) {
    if (!items || item_size < sizeof(Item)) return nullptr;
    for (ULONG i = 0; i < count; ++i) {
        const Item* item = reinterpret_cast<const Item*>(reinterpret_cast<const UCHAR*>(items) + size_t(i) * item_size);
        if (item->Set && *item->Set == set && item->Id == id) return item;
    }
    return nullptr;
}

// Masks the verbs out of a request's flags, so that other bits, such as the topology flag, do not
// disturb the comparison in HandleProperty.
constexpr ULONG kVerbs = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

}  // namespace

// No range check here: the caller must pass an index below the filter's pin count. The step is the
// descriptor size the filter states.
const PCPIN_DESCRIPTOR& PinAt(const PCFILTER_DESCRIPTOR& filter, ULONG pin) {
    return *reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter.Pins) +
                                                      size_t(pin) * filter.PinSize);
}

const PCNODE_DESCRIPTOR& NodeAt(const PCFILTER_DESCRIPTOR& filter, ULONG node) {
    return *reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter.Nodes) +
                                                       size_t(node) * filter.NodeSize);
}

// Picks the automation table a request addresses. Without topology_flag it is the filter's or
// pin's `own` table, and the node is ULONG(-1); with it, the table of the node named in the input.
// instance_offset is where the data after the identifier begins. Its size checks are what
// HandleProperty and Enable rely on when they read the input.
NTSTATUS ResolveTarget(const PCFILTER_DESCRIPTOR& filter, const KsBuffers& buffers, ULONG topology_flag,
                       const PCAUTOMATION_TABLE* own, PUNKNOWN major, PUNKNOWN minor, AutomationTarget* target,
                       ULONG* instance_offset) {
    if (!buffers.input || buffers.input_size < sizeof(KSIDENTIFIER)) return STATUS_INVALID_BUFFER_SIZE;
    const auto* identifier = static_cast<const KSIDENTIFIER*>(buffers.input);
    *target = {major, minor, ULONG(-1), own};
    *instance_offset = sizeof(KSIDENTIFIER);
    if (!(identifier->Flags & topology_flag)) return STATUS_SUCCESS;
    // KSP_NODE and KSE_NODE share the layout: the node id after the identifier.
    if (buffers.input_size < sizeof(KSP_NODE)) return STATUS_INVALID_BUFFER_SIZE;
    const ULONG node = static_cast<const KSP_NODE*>(buffers.input)->NodeId;
    // Node ids count from 0, so with 3 nodes the ids 0 to 2 pass. NodeAt does not check, so this
    // has to come first.
    if (node >= filter.NodeCount) return STATUS_INVALID_DEVICE_REQUEST;
    *target = {major, minor, node, NodeAt(filter, node).AutomationTable};
    *instance_offset = sizeof(KSNODEPROPERTY);
    return STATUS_SUCCESS;
}

// Expects a request that has passed ResolveTarget, with the offset it gave. A missing table, item
// or handler answers STATUS_NOT_FOUND, which is told apart from an item that exists but does not
// take the verb.
NTSTATUS HandleProperty(const AutomationTarget& target, PIRP irp, const KsBuffers& buffers, ULONG instance_offset,
                        ULONG_PTR* information) {
    *information = 0;
    const auto* property = static_cast<const KSPROPERTY*>(buffers.input);
    const PCAUTOMATION_TABLE* table = target.table;
    const PCPROPERTY_ITEM* item =
        table ? FindItem(table->Properties, table->PropertyCount, table->PropertyItemSize, property->Set, property->Id)
              : nullptr;
    if (!item || !item->Handler) return STATUS_NOT_FOUND;
    const ULONG verb = property->Flags & kVerbs;
    // One verb per request, and one the item takes.
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET && verb != KSPROPERTY_TYPE_BASICSUPPORT)
        return STATUS_INVALID_PARAMETER;
    if (!(item->Flags & verb)) return STATUS_INVALID_DEVICE_REQUEST;
    PCPROPERTY_REQUEST request{};
    request.MajorTarget = target.major;
    request.MinorTarget = target.minor;
    request.Node = target.node;
    request.PropertyItem = item;
    request.Verb = verb;
    // Cannot wrap below zero, as ResolveTarget made sure the input reaches the offset. A 40-byte
    // input with a 24-byte identifier leaves 16 bytes of instance data.
    request.InstanceSize = buffers.input_size - instance_offset;
    request.Instance = request.InstanceSize ? static_cast<PUCHAR>(buffers.input) + instance_offset : nullptr;
    request.ValueSize = buffers.output_size;
    // An empty buffer is passed as null, so a handler can recognise a size query.
    request.Value = buffers.output_size ? buffers.output : nullptr;
    request.Irp = irp;
    // ValueSize goes in as the room available and comes out as the handler's answer.
    // STATUS_BUFFER_OVERFLOW is a warning, for which NT_SUCCESS is false, so a size query's larger
    // answer passes the check below.
    const NTSTATUS status = item->Handler(&request);
    // A size query's answer (STATUS_BUFFER_OVERFLOW) carries the size the
    // value needs; a value never reaches past the caller's buffer.
    if (NT_SUCCESS(status) && request.ValueSize > buffers.output_size)
        nt::BugCheck(0xC4, "PORTCLS_PROPERTY_VALUE_OVERRUN",
                     "a property handler answered more bytes than the buffer holds", request.ValueSize,
                     buffers.output_size);
    *information = request.ValueSize;
    return status;
}

// One enabled event. It stays at one address from Enable to Drop, because the port's list links
// `entry` and entry.EventData points at `data`. The item and target are kept so that Drop can call
// the same handler again.
struct EnabledEvents::Entry {
    KSEVENT_ENTRY entry;      // first: the port's list links it
    KSEVENTDATA data;         // the framework's notification: the event object it sets
    const void* client_data;  // the client's KSEVENTDATA address, which names the event
    const PCEVENT_ITEM* item;
    AutomationTarget target;
    Entry* next;
    // A user-mode client's event, held while the event is enabled (the
    // client may close its handle meanwhile).
    std::shared_ptr<win32::EventObject> user_event;
};

namespace {

// The framework's notification for the client's: a kernel-mode client's
// event object as it is; a user-mode client's event handle looked up in
// its process (the request runs in the requestor's context).
// TODO: a kernel-mode client's event handle answers STATUS_NOT_SUPPORTED
// until ObReferenceObjectByHandle models event handles.
NTSTATUS TakeNotification(KPROCESSOR_MODE mode, const KSEVENTDATA& data, KSEVENTDATA* notification,
                          std::shared_ptr<win32::EventObject>* user_event) {
    *notification = {};
    notification->NotificationType = KSEVENTF_EVENT_OBJECT;
    if (mode == KernelMode) {
        if (data.NotificationType != KSEVENTF_EVENT_OBJECT || !data.EventObject.Event)
            return data.NotificationType == KSEVENTF_EVENT_HANDLE ? STATUS_NOT_SUPPORTED : STATUS_INVALID_PARAMETER;
        // Stored as given, with no reference taken here, so a kernel-mode client has to keep its
        // event alive while it is enabled.
        notification->EventObject.Event = data.EventObject.Event;
        return STATUS_SUCCESS;
    }
    // A user-mode client names no kernel object: only its own handles.
    if (data.NotificationType != KSEVENTF_EVENT_HANDLE) return STATUS_INVALID_PARAMETER;
    *user_event = nt::LookupProcessHandleAs<win32::EventObject>(nt::CurrentThread().Process, data.EventHandle.Event);
    if (!*user_event) return STATUS_INVALID_HANDLE;
    // Points into the object that user_event holds, so the caller must keep user_event as long as
    // the notification is in use; Enable moves it into the entry.
    notification->EventObject.Event = &(*user_event)->event;
    return STATUS_SUCCESS;
}

void FreeEntry(EnabledEvents::Entry* entry);

}  // namespace

// Checks everything first, then builds the entry in full before calling the handler, which may
// hand it to the port's list. Only after the handler succeeds does the entry join this object's
// own list.
NTSTATUS EnabledEvents::Enable(const AutomationTarget& target, PIRP irp, const KsBuffers& buffers, ULONG pin_id) {
    const auto* event = static_cast<const KSEVENT*>(buffers.input);
    if (!(event->Flags & KSEVENT_TYPE_ENABLE)) return STATUS_INVALID_PARAMETER;
    if (!buffers.output || buffers.output_size < sizeof(KSEVENTDATA)) return STATUS_INVALID_BUFFER_SIZE;
    const auto* data = static_cast<const KSEVENTDATA*>(buffers.output);
    KSEVENTDATA notification;
    std::shared_ptr<win32::EventObject> user_event;
    NTSTATUS status = TakeNotification(irp->RequestorMode, *data, &notification, &user_event);
    if (!NT_SUCCESS(status)) return status;
    const PCAUTOMATION_TABLE* table = target.table;
    const PCEVENT_ITEM* item =
        table ? FindItem(table->Events, table->EventCount, table->EventItemSize, event->Set, event->Id) : nullptr;
    if (!item || !item->Handler) return STATUS_NOT_FOUND;

    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(Entry), kEventEntryTag);
    if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(memory, sizeof(Entry));
    auto* entry = new (memory) Entry{};
    entry->data = notification;
    entry->user_event = std::move(user_event);
    // The client's own address of its KSEVENTDATA, not that of the buffer read above. It serves as
    // a name only and is compared in Disable, never followed.
    entry->client_data = RequestorOutput(irp);
    entry->item = item;
    entry->target = target;
    entry->entry.EventSet = item->Set;
    entry->entry.EventId = item->Id;
    entry->entry.PinId = pin_id;
    entry->entry.NodeId = target.node;
    entry->entry.EventData = &entry->data;
    PCEVENT_REQUEST request{target.major, target.minor, target.node, item, &entry->entry, PCEVENT_VERB_ADD, irp};
    status = item->Handler(&request);
    if (!NT_SUCCESS(status)) {
        // A handler that failed may still have listed the entry.
        port_events_->Remove(&entry->entry);
        FreeEntry(entry);
        return status;
    }
    // Taken only to link the entry, so the handler above ran without it. New entries go to the
    // front.
    std::lock_guard guard(lock_);
    entry->next = first_;
    first_ = entry;
    return STATUS_SUCCESS;
}

// The entry must already be off this object's list, and lock_ must not be held. The handler hears
// of the removal while the entry is still whole; then the port's list lets go of it, and only then
// is it freed. The handler's status is ignored, as the entry goes in either case.
void EnabledEvents::Drop(Entry* entry, PIRP irp) {
    PCEVENT_REQUEST request{entry->target.major,
                            entry->target.minor,
                            entry->target.node,
                            entry->item,
                            &entry->entry,
                            PCEVENT_VERB_REMOVE,
                            irp};
    entry->item->Handler(&request);
    port_events_->Remove(&entry->entry);
    FreeEntry(entry);
}

namespace {

void FreeEntry(EnabledEvents::Entry* entry) {
    // Run by hand, as the entry was built in pool memory. It also releases the hold on a user-mode
    // client's event.
    entry->~Entry();
    ExFreePoolWithTag(entry, kEventEntryTag);
}

}  // namespace

NTSTATUS EnabledEvents::Disable(PIRP irp, const KsBuffers& buffers) {
    if (!buffers.input || buffers.input_size < sizeof(KSEVENTDATA)) return STATUS_INVALID_BUFFER_SIZE;
    // The client disables an event by passing the same KSEVENTDATA as input that it passed as
    // output to Enable. Only the address is matched; the contents are not read.
    const void* client_data = RequestorInput(irp);
    Entry* found = nullptr;
    {
        // Unlinking under the lock gives the entry to one caller: of two requests for the same
        // event, the second no longer finds it. Drop then runs outside the lock.
        std::lock_guard guard(lock_);
        // Walking the links rather than the entries lets the first entry be unlinked like any
        // other.
        for (Entry** link = &first_; *link; link = &(*link)->next) {
            if ((*link)->client_data != client_data) continue;
            found = *link;
            *link = found->next;
            break;
        }
    }
    if (!found) return STATUS_NOT_FOUND;
    Drop(found, irp);
    return STATUS_SUCCESS;
}

void EnabledEvents::DisableAll() {
    Entry* entries;
    {
        std::lock_guard guard(lock_);
        // The whole list is detached in one step, and its entries are dropped without the lock. In
        // the loop below, entries->next is read before Drop frees the entry. The handlers get a
        // null irp, as no request stands behind these removals.
        entries = std::exchange(first_, nullptr);
    }
    while (entries) Drop(std::exchange(entries, entries->next), nullptr);
}

}  // namespace sim::portcls
