#pragma once
// Inside the port-class stand-in: property and event requests answered
// through a miniport's automation tables (the filter's, a pin's or a
// node's), and the events a file object has enabled.
#include "ks_object.h"
#include "port.h"

namespace sim::portcls {

// Where a request goes: the handlers' targets and the table to search.
struct AutomationTarget {
    PUNKNOWN major;  // the miniport
    PUNKNOWN minor;  // the pin's stream, or null
    ULONG node;      // ULONG(-1) for a filter or pin request
    const PCAUTOMATION_TABLE* table;
};

// The pin's or node's descriptor at its index, by the descriptor's sizes.
const PCPIN_DESCRIPTOR& PinAt(const PCFILTER_DESCRIPTOR& filter, ULONG pin);
const PCNODE_DESCRIPTOR& NodeAt(const PCFILTER_DESCRIPTOR& filter, ULONG node);

// Picks the target of a property or event request whose identifier heads
// the input: a node request (KSPROPERTY_TYPE_TOPOLOGY / KSEVENT_TYPE_TOPOLOGY
// in its flags, a KSP_NODE / KSE_NODE) goes to the node's table, any other
// to `own`. *instance_offset: where the request's instance begins.
// STATUS_INVALID_BUFFER_SIZE for an input too short, STATUS_INVALID_DEVICE_REQUEST
// for a node the filter does not have.
NTSTATUS ResolveTarget(const PCFILTER_DESCRIPTOR& filter, const KsBuffers& buffers, ULONG topology_flag,
                       const PCAUTOMATION_TABLE* own, PUNKNOWN major, PUNKNOWN minor, AutomationTarget* target,
                       ULONG* instance_offset);

// A property request through the target's table: the item of the set and
// id (STATUS_NOT_FOUND without one; STATUS_INVALID_DEVICE_REQUEST when the
// item does not take the verb), its handler called with the request; the
// reply's size in *information.
NTSTATUS HandleProperty(const AutomationTarget& target, PIRP irp, const KsBuffers& buffers, ULONG instance_offset,
                        ULONG_PTR* information);

// The events enabled on one file object. Enable runs the item's handler
// with PCEVENT_VERB_ADD (the handler puts the entry on its port's list);
// Disable and DisableAll run it with PCEVENT_VERB_REMOVE and take the
// entries off the port's list again.
class EnabledEvents {
public:
    explicit EnabledEvents(PortEventList* port_events) : port_events_(port_events) {}
    ~EnabledEvents() { DisableAll(); }
    EnabledEvents(const EnabledEvents&) = delete;
    EnabledEvents& operator=(const EnabledEvents&) = delete;

    // IOCTL_KS_ENABLE_EVENT: the KSEVENTDATA output is the client's
    // notification (a kernel-mode client's KEVENT, a user-mode client's
    // event handle), and its address in the client's space names the event
    // when it is disabled.
    NTSTATUS Enable(const AutomationTarget& target, PIRP irp, const KsBuffers& buffers, ULONG pin_id);
    // IOCTL_KS_DISABLE_EVENT: the KSEVENTDATA input names the event.
    NTSTATUS Disable(PIRP irp, const KsBuffers& buffers);
    void DisableAll();

    struct Entry;

private:
    void Drop(Entry* entry, PIRP irp);

    PortEventList* port_events_;  // the port's; the port outlives its file objects
    std::mutex lock_;
    Entry* first_ = nullptr;
};

}  // namespace sim::portcls
