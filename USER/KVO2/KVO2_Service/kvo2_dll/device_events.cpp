#include "device_events.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "client_registry.h"
#include "default_mix.h"
#include "instance_registry.h"
#include "kvo2_results.h"
#include "layout_tables.h"
#include "mixer_model.h"
#include "start_block.h"
#include "tdsp_error.h"

namespace {

struct clock_mode_row {
    uint32_t clock_mode;  // TClockMode
    mixer_capacity mixer;
};
// Clock modes 0 (none), 6 and 7 (384 kHz) have no mixer.
constexpr std::array<clock_mode_row, 5> clock_mode_rows = {{
    {1, {2, 256}},   // _cm192
    {2, {1, 512}},   // _cm96
    {3, {0, 1024}},  // _cm48
    {4, {2, 256}},   // _cm192max
    {5, {1, 512}},   // _cm96max
}};

std::mutex codes_lock;
std::set<uint32_t>& accepted_codes() {
    static std::set<uint32_t> codes;  // freed when the library is unloaded
    return codes;
}

// The instance data of an arrival: the start block read and cleared on the
// DSP, or left alone (and marked invalid) when the read fails.
instance_record arrival_data(TCardIfc* device, const QCIF_CARD_INFO& info) {
    instance_record data;
    data.device = uint32_t(reinterpret_cast<uintptr_t>(device));
    data.card_info = info;
    uint32_t block[dsp_map::start_block_words]{};
    if (read_start_block(data, block) == 0) {
        std::copy(std::begin(block), std::end(block), data.start_block);
        data.start_block_valid = 1;
        const uint32_t zero[dsp_map::start_block_words]{};
        write_start_block(data, zero);
    }
    return data;
}

void announce(const instance_record& instance, uint32_t event) {
    notify_clients(instance.device, event, added_info(instance));
}
void announce_removal(const instance_record& instance, uint32_t event) {
    kvo2_event_info info{};
    info.removed_instance = kvo2_handle_of(&instance);
    notify_clients(instance.device, event, info);
}

void set_instance_rate(instance_record* instance, uint32_t rate) {
    instance_lock lock(kvo2_handle_of(instance));
    if (!lock || !lock.instance()->model) return;
    try {
        lock.instance()->model->set_sample_rate(rate);
    } catch (const TDSP_ERROR&) {
        // the filters keep their designs at the old rate
    } catch (const std::bad_alloc&) {}
}

}  // namespace

std::optional<mixer_capacity> capacity_of_clock_mode(uint32_t clock_mode) {
    for (const clock_mode_row& row : clock_mode_rows)
        if (row.clock_mode == clock_mode) return row.mixer;
    return std::nullopt;
}

uint32_t accept_device_codes(uint32_t code) {
    std::lock_guard guard(codes_lock);
    if (code == 0) {
        accepted_codes().insert(builtin_device_codes.begin(), builtin_device_codes.end());
        return kvo2_ok;
    }
    if (std::find(builtin_device_codes.begin(), builtin_device_codes.end(), code) == builtin_device_codes.end())
        return kvo2_err_device_code;
    accepted_codes().insert(code);
    return kvo2_ok;
}

bool device_code_accepted(uint32_t code) {
    std::lock_guard guard(codes_lock);
    return accepted_codes().count(code) != 0;
}

instance_record* instance_of_device(uint32_t device) {
    return instance_registry().find_if([&](const instance_record& record) { return record.device == device; });
}

// The model and its default mix are built before the instance is added, so
// no other thread can reach the instance (or wait for it) during the build
// and no registry mutex is held while the build's changes are reported.
instance_record* create_instance(const instance_record& data) {
    if (instance_of_device(data.device)) return nullptr;
    const std::optional<mixer_capacity> mixer = capacity_of_clock_mode(data.card_info.ClockMode);
    if (!mixer) return nullptr;
    instance_record* record = new_instance_record(data);
    if (!record) return nullptr;
    try {
        record->model = new mixer_model(record, mixer->variant, record->card_info.Samplerate);
        build_default_mix(*record->model, mixer->mix_commands);
    } catch (const TDSP_ERROR&) {
        release_instance(record);
        return nullptr;
    } catch (const std::bad_alloc&) {
        release_instance(record);
        return nullptr;
    }
    ref_registry<instance_record>& registry = instance_registry();
    std::lock_guard guard(registry.mutex());  // the look-up and the addition as one step
    if (instance_of_device(data.device) || registry.add(record) != registry_ok) {
        release_instance(record);
        return nullptr;
    }
    return record;
}

uint32_t destroy_instance(const instance_record& data) {
    ref_registry<instance_record>& registry = instance_registry();
    std::lock_guard guard(registry.mutex());
    instance_record* record = instance_of_device(data.device);
    if (!record || registry.remove(record) != registry_ok) return kvo2_err_instance;
    return kvo2_ok;
}

void WINAPI device_event_callback(void*, TCardIfc* device, uint32_t event, QCIF_CARD_INFO info) {
    const uint32_t handle = uint32_t(reinterpret_cast<uintptr_t>(device));
    uint32_t first_word = 0;
    std::memcpy(&first_word, &info, sizeof first_word);  // the new rate or clock mode of events 3 and 4
    if (event == qcif_ev_SampleRateChanged) {
        if (instance_record* instance = instance_of_device(handle)) set_instance_rate(instance, first_word);
        return;
    }
    // One device event's deliveries at a time, and none beside a new
    // client's announcements.
    std::lock_guard delivering(delivery_lock());
    instance_record* existing = instance_of_device(handle);
    switch (event) {
    case qcif_ev_CardAdded:
    case qcif_ev_CardAvailable: {
        if (existing || !device_code_accepted(info.ProductInfo.PID)) return;
        if (instance_record* made = create_instance(arrival_data(device, info)))
            announce(*made, event == qcif_ev_CardAdded ? kvo2_ev_added : kvo2_ev_available);
        return;
    }
    case qcif_ev_CardRemoved:
    case qcif_ev_CardUnavailable:
        if (!existing) return;
        announce_removal(*existing, event == qcif_ev_CardRemoved ? kvo2_ev_removed : kvo2_ev_unavailable);
        destroy_instance(*existing);
        return;
    case qcif_ev_ClockModeChanged: {
        if (!existing) return;
        // The arrival's data with the new clock mode. `existing` stays valid
        // until this thread removes it: removals run under delivery_lock.
        instance_record data;
        {
            instance_lock lock(kvo2_handle_of(existing));  // the start block may be written back meanwhile
            if (!lock) return;
            data = instance_data(*existing);
        }
        data.card_info.ClockMode = first_word;
        announce_removal(*existing, kvo2_ev_removed);
        destroy_instance(data);
        if (instance_record* made = create_instance(data)) announce(*made, kvo2_ev_added);
        return;
    }
    default: return;  // events 5, 6 and others
    }
}
