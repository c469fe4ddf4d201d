#include "control_events.h"

#include "client_events.h"
#include "client_registry.h"
#include "instance_record.h"

// Runs under the instance's lock, on the thread that changed the control;
// the clients are called with no registry mutex held.
void notify_control_changed(void* instance, kvo_control* control) {
    const auto* record = static_cast<const instance_record*>(instance);
    kvo2_event_info info{};
    info.changed.control = kvo2_handle_of(control);
    info.changed.type_id = control->type_id;
    info.changed.value = control->get_value();
    info.changed.client_reference = control->client_reference;
    notify_clients(record->device, kvo2_ev_control_changed, info);
}
