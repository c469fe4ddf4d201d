#include "client_registry.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "instance_registry.h"
#include "kvo2_results.h"

namespace {

void release_client(client_record* record) { delete record; }

struct client_pair {
    kvo2_client_callback callback;
    uint32_t user;
};

// Read under the registry's mutex: a record that another thread removes is
// freed as soon as the mutex is free.
std::vector<client_pair> registered_pairs() {
    std::lock_guard guard(client_registry().mutex());
    std::vector<client_pair> pairs;
    for (const client_record* record : client_registry().snapshot_locked())
        pairs.push_back({record->callback, record->user});
    return pairs;
}

// The live record of a pair; under the client registry's mutex.
client_record* record_of(kvo2_client_callback callback, uint32_t user) {
    for (client_record* record : client_registry().snapshot_locked())
        if (record->callback == callback && record->user == user) return record;
    return nullptr;
}

bool still_registered(const client_pair& pair) {
    std::lock_guard guard(client_registry().mutex());
    return record_of(pair.callback, pair.user) != nullptr;
}

}  // namespace

ref_registry<client_record>& client_registry() {
    // Made at first use, destroyed when the library is unloaded (its entries
    // forgotten: no release routine runs then).
    static ref_registry<client_record> registry(release_client);
    return registry;
}

std::recursive_mutex& delivery_lock() {
    static std::recursive_mutex lock;
    return lock;
}

void notify_clients(uint32_t device, uint32_t event, const kvo2_event_info& info) {
    std::vector<client_pair> pairs;
    try {
        pairs = registered_pairs();
    } catch (const std::bad_alloc&) {
        return;  // no room for the copy: nobody is told
    }
    // A pair that an earlier callback unregistered is not called.
    for (const client_pair& pair : pairs)
        if (still_registered(pair)) pair.callback(pair.user, device, event, info);
}

kvo2_event_info added_info(const instance_record& instance) {
    kvo2_event_info info{};
    const char* name = instance.card_info.Name;
    std::memcpy(info.added.name, name, strnlen(name, sizeof info.added.name - 1));
    info.added.instance = kvo2_handle_of(&instance);
    info.added.clock_mode = instance.card_info.ClockMode;
    return info;
}

uint32_t register_client(kvo2_client_callback callback, uint32_t user) {
    std::lock_guard delivering(delivery_lock());
    struct announcement {
        uint32_t device;
        kvo2_event_info info;
    };
    std::vector<announcement> announcements;
    try {
        std::lock_guard clients(client_registry().mutex());
        if (record_of(callback, user)) return kvo2_err_registered;
        auto* record = new client_record{callback, user};
        if (client_registry().add(record) != registry_ok) {
            delete record;
            return kvo2_err_registered;
        }
        // The instances as they are now: the device events that change them
        // wait for delivery_lock, so this client hears of their removal after.
        std::lock_guard instances(instance_registry().mutex());
        for (const instance_record* instance : instance_registry().snapshot_locked())
            announcements.push_back({instance->device, added_info(*instance)});
    } catch (const std::bad_alloc&) {
        // TODO: no result code is defined for a lack of memory; the
        // client is registered when its record was added, without the
        // announcements that did not fit.
    }
    for (const announcement& a : announcements)
        if (still_registered({callback, user})) callback(user, a.device, kvo2_ev_added, a.info);
    return kvo2_ok;
}

uint32_t unregister_client(kvo2_client_callback callback, uint32_t user) {
    std::lock_guard guard(client_registry().mutex());
    client_record* record = record_of(callback, user);
    if (!record) return kvo2_err_not_registered;
    client_registry().remove(record);  // the release routine frees the record
    return kvo2_ok;
}

void clear_clients() {
    std::lock_guard guard(client_registry().mutex());
    for (client_record* record : client_registry().snapshot_locked()) client_registry().remove(record);
}
