// The DSP devices of the device source as the library's cards: their
// records and events, and their DSP memory behind ordinals 5 and 6. Events
// 3 and 4 carry the new rate or clock mode in the first word of the card
// information, where the DSP mixer engine reads it.
#include "core_interface.h"
#include "hw/card_ids.h"
#include "shared/card_init_code.h"

namespace qcif {
namespace {

using sim::hw::DspAccessResult;
using sim::hw::DspDevice;
using sim::hw::DspDeviceEvent;

constexpr uint32_t kDspRevision = 0x3130;  // "01", least significant digit first

uint32_t ResultOf(DspAccessResult result) {
    switch (result) {
    case DspAccessResult::kOk: return qcif_res_Success;
    case DspAccessResult::kOutOfRange: return qcif_res_InvalidParameter;
    case DspAccessResult::kFailed: break;
    }
    return qcif_res_CommonError;
}

}  // namespace

// The caller holds lock_ (Init).
void CoreInterface::SubscribeDspDevices() {
    std::vector<std::shared_ptr<DspDevice>> present;
    dsp_subscription_ = sim::hw::SubscribeDspDevices(
        [this](DspDeviceEvent event, const std::shared_ptr<DspDevice>& device) { OnDspDevice(event, device); },
        &present);
    for (const auto& device : present) DspArrived(device);
}

void CoreInterface::OnDspDevice(DspDeviceEvent event, const std::shared_ptr<DspDevice>& device) {
    std::lock_guard guard(lock_);
    if (closing_) return;
    if (event == DspDeviceEvent::kPlugged) return DspArrived(device);
    Card* card = FindDsp(device.get());
    if (!card || !card->record) return;
    switch (event) {
    case DspDeviceEvent::kUnplugged: Drop(*card); break;
    case DspDeviceEvent::kClockModeChanged:
        card->record->ClockMode = device->ClockMode();
        Deliver(*card, qcif_ev_ClockModeChanged, nullptr, device->ClockMode());
        break;
    case DspDeviceEvent::kSampleRateChanged:
        card->record->Samplerate = device->SampleRate();
        Deliver(*card, qcif_ev_SampleRateChanged, nullptr, device->SampleRate());
        break;
    case DspDeviceEvent::kPlugged: break;
    }
}

// A DSP device has no control device: its record has no handle pair.
void CoreInterface::DspArrived(const std::shared_ptr<DspDevice>& device) {
    if (FindDsp(device.get())) return;
    TCardIfc* record = NewCardRecord(device->Name());
    if (!record) return;
    record->CardId = -1;  // no card number of the driver
    record->ProductInfo.VID = sim::hw::DspDeviceTypeCode(sim::hw::kCardPciVendorId);
    record->ProductInfo.PID = device->TypeCode();
    record->ProductInfo.RID = kDspRevision;
    record->InitInfo.State = qcif_cis_Active;
    record->InitInfo.StateMinor = ic_Ok;
    record->ClockMode = device->ClockMode();
    record->Samplerate = device->SampleRate();

    cards_.push_back(std::make_unique<Card>());
    Card& card = *cards_.back();
    card.record = record;
    card.dsp = device;
    {
        std::lock_guard guard(dsp_lock_);
        dsp_records_[record] = device;
    }
    Deliver(card, qcif_ev_CardAdded);
}

CoreInterface::Card* CoreInterface::FindDsp(const DspDevice* device) {
    for (auto& card : cards_)
        if (card->dsp.get() == device) return card.get();
    return nullptr;
}

void CoreInterface::ForgetDsp(const TCardIfc* record) {
    std::lock_guard guard(dsp_lock_);
    dsp_records_.erase(record);
}

std::shared_ptr<DspDevice> CoreInterface::DspOf(const TCardIfc* record) {
    std::lock_guard guard(dsp_lock_);
    auto it = dsp_records_.find(record);
    return it == dsp_records_.end() ? nullptr : it->second;
}

// Only the first DSP (0) is there. A record without DSP memory (a Nixora
// K4, a removed device) is a common error; a range outside the memory, an
// unaligned address or a missing buffer an invalid parameter.
uint32_t CoreInterface::ReadDsp(TCardIfc* record, uint32_t dsp, uint32_t address, uint32_t* words, uint32_t count) {
    if (!record || dsp != 0) return qcif_res_InvalidParameter;
    const std::shared_ptr<DspDevice> device = DspOf(record);
    return device ? ResultOf(device->Read(address, words, count)) : uint32_t(qcif_res_CommonError);
}

uint32_t CoreInterface::WriteDsp(TCardIfc* record, uint32_t dsp, const uint32_t* words, uint32_t address,
                                 uint32_t count) {
    if (!record || dsp != 0) return qcif_res_InvalidParameter;
    const std::shared_ptr<DspDevice> device = DspOf(record);
    return device ? ResultOf(device->Write(address, words, count)) : uint32_t(qcif_res_CommonError);
}

}  // namespace qcif
