// A full mix update of the DSP mixer engine: every control of a 64-channel
// model (four filters per channel, five sums, 64 routings) set once to a new
// value, against its physical limit measured in the same run: writing the
// same number of DSP words to the same device with one qcif_WriteDspMem
// call each. The counter ratio_to_writes is the update's time over the
// writes' time; words_per_update is the number of words an update writes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "control/dsp_device.h"
#include "control/process.h"
#include "control_types.h"
#include "core_library.h"
#include "goals.h"
#include "instance_record.h"
#include "layout_tables.h"
#include "mix_builder.h"
#include "mixer_model.h"
#include "qbcoreif3.h"
#include "windows.h"

namespace {

constexpr uint32_t kChannels = 64;
constexpr int kRounds = 5;

// The engine's side of one DSP device: the library loaded into a process,
// the device plugged, the model built as a new instance's.
class Engine {
public:
    Engine() {
        process_ = sim::CreateProcess("kvo2host.exe");
        scope_.emplace(process_);
        module_ = LoadLibraryA(NXK4_QBCOREIF3_MODULE);
        auto ordinal = [&](uintptr_t n) { return GetProcAddress(module_, reinterpret_cast<LPCSTR>(n)); };
        auto init = reinterpret_cast<decltype(&qcif_Init)>(ordinal(1));
        auto register_callback = reinterpret_cast<decltype(&qcif_RegisterCallback)>(ordinal(3));
        imports_.read_dsp_mem = reinterpret_cast<decltype(&qcif_ReadDspMem)>(ordinal(5));
        imports_.write_dsp_mem = reinterpret_cast<decltype(&qcif_WriteDspMem)>(ordinal(6));
        uint32_t version = 0;
        ok_ = module_ && init && register_callback && imports_.read_dsp_mem && imports_.write_dsp_mem &&
              init(&version) == 0 && register_callback(&Arrived, this, 1) == 0;
        if (!ok_) return;
        device_ = std::make_shared<sim::hw::DspDevice>(sim::hw::DspDeviceParameters{});
        ok_ = sim::hw::PlugDspDevice(device_) && card_ != nullptr;  // the arrival comes before it returns
        if (!ok_) return;
        bind_core_library(imports_);
        record_.device = uint32_t(uintptr_t(card_));
        record_.card_info.ProductInfo.PID = device_code_adat24;  // 64 inputs and outputs at variant 0
        model_ = std::make_unique<mixer_model>(&record_, 0, 48000);
        for (uint32_t i = 0; i < kChannels; ++i) test::mix_builder::build_channel(*model_, *model_->inputs[i]);
        for (const test::sum_plan& plan : {test::master_l, test::master_r, test::hp_l, test::hp_r, test::aux_1})
            test::mix_builder::build_sum(*model_, plan);
        for (uint32_t o = 0; o < kChannels; ++o) test::mix_builder::build_routing(*model_, *model_->outputs[o]);
        for (const auto& channel : model_->channels) {
            Collect(*channel);
            for (const auto& filter : channel->filters) Collect(*filter);
        }
        for (const auto& sum : model_->sums) {
            Collect(*sum);
            for (const auto& signal : sum->signals) Collect(*signal);
        }
        for (const auto& routing : model_->routings) Collect(*routing);
    }

    bool ok() const { return ok_; }
    size_t controls() const { return controls_.size(); }

    // Sets every control once, to the value of `phase` (0 or 1): each
    // differs from the other phase's, so every change takes effect.
    void Update(int phase) {
        for (kvo_control* control : controls_) set_value(*control, ValueFor(*control, phase));
    }

    // DSP words written since the log was last cleared; clears it.
    size_t TakeWrittenWords() {
        size_t words = 0;
        for (const sim::hw::DspWrite& write : device_->WriteLog()) words += write.words.size();
        device_->ClearWriteLog();
        return words;
    }

    // `count` single-word writes through the library, over the command list.
    void WriteWords(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const uint32_t word = uint32_t(i);
            imports_.write_dsp_mem(card_, 0, &word, 0x2800 + 4 * uint32_t(i % 1024), 1);
        }
    }

private:
    static void WINAPI Arrived(void* user, TCardIfc* card, uint32_t event, QCIF_CARD_INFO) {
        if (event == qcif_ev_CardAdded) static_cast<Engine*>(user)->card_ = card;
    }

    void Collect(const kvo_base& element) {
        for (const auto& control : element.controls) controls_.push_back(control.get());
    }

    kvo2_value ValueFor(const kvo_control& control, int phase) const {
        const control_type_row* row = control_type_of(control.type_id);
        const float share = phase ? 0.75f : 0.25f;
        switch (control.value_kind) {
        case kvo_value_kind::button: return kvo2_bool_value(phase != 0);
        case kvo_value_kind::real: return kvo2_float_value(row->low + (row->high - row->low) * share);
        case kvo_value_kind::integer:
            if (!row->ranged) return kvo2_int_value(phase ? biquad_peak : biquad_low_shelf);  // the filter type
            return kvo2_int_value(int32_t(row->low + (row->high - row->low) * share));
        case kvo_value_kind::handle:
            if (control.type_id == type_channelinput) return kvo2_handle_value(model_->inputs[size_t(phase)].get());
            return kvo2_handle_value(model_->channels[size_t(phase)].get());  // a routing's source
        case kvo_value_kind::text: return kvo2_text_value(phase ? "Phase B" : "Phase A");
        default: return kvo2_value{};  // meters: nothing to set
        }
    }

    PEPROCESS process_ = nullptr;
    std::optional<sim::ProcessScope> scope_;
    HMODULE module_ = nullptr;
    core_library_imports imports_;
    TCardIfc* card_ = nullptr;
    std::shared_ptr<sim::hw::DspDevice> device_;
    instance_record record_;
    std::unique_ptr<mixer_model> model_;
    std::vector<kvo_control*> controls_;
    bool ok_ = false;
};

// One engine for the program: a model of this size is built once.
Engine& TheEngine() {
    static Engine* engine = new Engine;
    return *engine;
}

void FullMixUpdate(benchmark::State& state) {
    Engine& engine = TheEngine();
    if (!engine.ok()) {
        state.SkipWithError("no DSP device through the core-interface library");
        return;
    }
    engine.Update(1);
    engine.TakeWrittenWords();
    engine.Update(0);
    const size_t words = engine.TakeWrittenWords();

    double writes_ns = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        engine.WriteWords(words);
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        writes_ns = std::min(writes_ns, took.count());
        engine.TakeWrittenWords();
    }

    double update_ns = 0;
    int phase = 1;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        engine.Update(phase);
        const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
        update_ns += took.count();
        phase ^= 1;
        state.PauseTiming();
        engine.TakeWrittenWords();  // the device's log would grow without bound
        state.ResumeTiming();
    }
    update_ns /= double(state.iterations());
    state.counters["controls"] = double(engine.controls());
    state.counters["words_per_update"] = double(words);
    state.counters["writes_ns"] = writes_ns;
    // The model's own work (clamps, gains, designs) costs less than the
    // writes it causes.
    bench::GoalAtMost(state, "ratio_to_writes", update_ns / writes_ns, 2.0);
}

}  // namespace

BENCHMARK(FullMixUpdate)->Unit(benchmark::kMillisecond);
