/*
 * Searches a model's filters, signals and controls by working out the handle of each object passed
 * and comparing it with the one asked for. The first match ends the walk, and null means that none
 * matched.
 */
#include "model_lookup.h"

kvo_filter* filter_by_handle(const mixer_model& model, uint32_t handle) {
    for (const auto& channel : model.channels)
        for (const auto& filter : channel->filters)
            if (kvo2_handle_of(filter.get()) == handle) return filter.get();
    return nullptr;
}

kvo_signal* signal_by_handle(const mixer_model& model, uint32_t handle) {
    for (const auto& sum : model.sums)
        for (const auto& signal : sum->signals)
            if (kvo2_handle_of(signal.get()) == handle) return signal.get();
    return nullptr;
}

kvo_control* control_by_handle(const mixer_model& model, uint32_t handle) {
    for (kvo_control* control : model.control_registry)
        if (kvo2_handle_of(control) == handle) return control;
    return nullptr;
}
