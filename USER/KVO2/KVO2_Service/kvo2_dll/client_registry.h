#pragma once
// The registered clients and the delivery of events to them.
//
// Contract: clients are called with no registry mutex held, from a copy of
// the {callback, user} pairs taken when the event is sent; a pair that was
// unregistered meanwhile (also by an earlier callback of the same delivery)
// is skipped. A callback may register or unregister clients, itself
// included. Device events and the announcements of a new registration are
// delivered one at a time (delivery_lock), so each client hears of an
// instance's arrival before its removal; control changes are delivered on
// the thread that holds the changed instance's lock, in the order of the
// changes.
#include <cstdint>
#include <mutex>

#include "client_events.h"
#include "ref_registry.h"

struct client_record {
    kvo2_client_callback callback;
    uint32_t user;
};

ref_registry<client_record>& client_registry();

// Serialises the device events' deliveries with registrations (recursive:
// a callback may register on the delivering thread).
std::recursive_mutex& delivery_lock();

// Calls every registered client with (user, device, event, info).
void notify_clients(uint32_t device, uint32_t event, const kvo2_event_info& info);

// 0, or 5 when the pair is registered already. The new client hears event 1
// for every live instance before this returns.
uint32_t register_client(kvo2_client_callback callback, uint32_t user);
// 0, or 6 when the pair is not registered.
uint32_t unregister_client(kvo2_client_callback callback, uint32_t user);
// Forgets every client; none is called afterwards.
void clear_clients();

// The event-1/4 record of an instance.
struct instance_record;
kvo2_event_info added_info(const instance_record& instance);
