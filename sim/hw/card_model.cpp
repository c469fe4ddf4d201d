// sim::hw::CardModel: the public face of the card model, forwarding to the
// card (card.h).
#include "card.h"

namespace sim::hw {

// Builds the one k4::Card that this object owns through card_. The other members add no state of
// their own: each hands its arguments to that card and returns its answer, so a change of
// behaviour belongs in the card or its parts. ConnectMadi is the one that also builds something, a
// link between two cards.
CardModel::CardModel(CardModelParameters parameters) : card_(std::make_unique<k4::Card>(parameters)) {}
// Defaulted here, where card.h has made k4::Card complete, because the unique_ptr needs the full
// type to delete it.
CardModel::~CardModel() = default;

const CardModelParameters& CardModel::Parameters() const { return card_->Parameters(); }

uint32_t CardModel::ReadConfig(uint32_t offset, void* buffer, uint32_t length) {
    return card_->ReadConfig(offset, buffer, length);
}
uint32_t CardModel::WriteConfig(uint32_t offset, const void* buffer, uint32_t length) {
    return card_->WriteConfig(offset, buffer, length);
}
MmioDevice& CardModel::RegisterWindow() { return card_->RegisterWindow(); }
MmioDevice* CardModel::SecondWindow() { return card_->SecondWindow(); }

void CardModel::AttachToPlatform(uint32_t interrupt_vector) { card_->AttachToPlatform(interrupt_vector); }
void CardModel::DetachFromPlatform() { card_->DetachFromPlatform(); }
// Window index 0 is the register window, index 1 the second window.
uint64_t CardModel::RegisterWindowAddress() const { return card_->WindowAddress(0); }
uint64_t CardModel::SecondWindowAddress() const { return card_->WindowAddress(1); }
void CardModel::SetInterruptSink(std::function<void(bool)> sink) { card_->SetInterruptSink(std::move(sink)); }
bool CardModel::InterruptAsserted() const { return card_->InterruptAsserted(); }

SampleClock& CardModel::Clock() { return card_->Clock(); }
uint64_t CardModel::RunSamples(uint64_t frames) { return card_->RunSamples(frames); }
uint64_t CardModel::RunUntilInterrupts(uint64_t count, uint64_t max_frames) {
    return card_->RunUntilInterrupts(count, max_frames);
}
uint32_t CardModel::SampleRateHz() const { return card_->SampleRate(); }

void CardModel::PlugMadiInput(MadiPort input, MadiGenerator generator) {
    card_->PlugMadiInput(input, std::move(generator));
}
void CardModel::UnplugMadiInput(MadiPort input) { card_->UnplugMadiInput(input); }

// Both cards share one MadiLink, whose length comes from the receiving card's parameters, not the
// sender's. The sender gets a copy of the shared pointer first and the receiver the moved one;
// moving it first would leave the sender with a null link. These are two separate calls, so for a
// moment the output is connected while the input is not.
void CardModel::ConnectMadi(CardModel& from, MadiPort output, CardModel& to, MadiPort input) {
    auto link = std::make_shared<k4::MadiLink>(to.Parameters().madi_link_frames);
    from.card_->ConnectMadiOutput(output, link);
    to.card_->PlugMadiInput(input, std::move(link));
}

void CardModel::CaptureMadiOutput(MadiPort output, std::shared_ptr<MadiCapture> capture) {
    card_->CaptureMadiOutput(output, std::move(capture));
}
void CardModel::ReleaseMadiCapture(MadiPort output, const std::shared_ptr<MadiCapture>& capture) {
    card_->ReleaseMadiCapture(output, capture);
}
bool CardModel::MadiInputLocked(MadiPort input) const { return card_->MadiInputLocked(input); }
uint32_t CardModel::MadiInputRateHz(MadiPort input) const { return card_->MadiInputRateHz(input); }
// Takes the frequency on the wire, not the sample rate: Clocking scales it by the clock select
// code, so 12288000 Hz under code 12 gives 12288000 / 256 = 48000 Hz. The sync and TDM bus values
// below are used as the sample rate unscaled. Zero means no signal for all three inputs.
void CardModel::PlugWordClock(uint32_t signal_hz) { card_->PlugClockInput(&k4::Clocking::PlugWordClock, signal_hz); }
void CardModel::PlugSyncBus(uint32_t rate_hz) { card_->PlugClockInput(&k4::Clocking::PlugSyncBus, rate_hz); }
void CardModel::PlugTdmBus(uint32_t rate_hz) { card_->PlugClockInput(&k4::Clocking::PlugTdmBus, rate_hz); }

void CardModel::MidiInputSend(uint32_t port, const std::vector<uint8_t>& bytes) { card_->MidiInputSend(port, bytes); }
std::vector<uint8_t> CardModel::MidiOutputTake(uint32_t port) { return card_->MidiOutputTake(port); }

// Faults are tested at the moment of use. With kDmaNeverReady set, DmaEngine will not start, but
// an engine already running carries on until something else stops it.
void CardModel::SetFault(CardFault fault, bool active) { card_->SetFault(fault, active); }
void CardModel::SetHardwareErrorBits(uint32_t bits) { card_->SetHardwareErrorBits(bits); }
bool CardModel::FaultActive(CardFault fault) const { return card_->FaultActive(fault); }
void CardModel::ClearFaults() { card_->ClearFaults(); }

CardStatistics CardModel::Statistics() const { return card_->Statistics(); }
bool CardModel::FpgaReloading() const { return card_->FpgaReloading(); }

void CardModel::SetBusFault(BusFault fault, bool active) { card_->SetBusFault(fault, active); }
bool CardModel::BusFaultActive(BusFault fault) const { return card_->BusFaultActive(fault); }
SerialBusStatistics CardModel::SerialBus() const { return card_->SerialBus(); }
bool CardModel::OnboardDevicesRunning() const { return card_->OnboardDevicesRunning(); }
uint8_t CardModel::MadiDeviceRegister(uint8_t reg) const { return card_->MadiDeviceRegister(reg); }
uint64_t CardModel::FlashBytes() const { return card_->FlashBytes(); }
std::vector<uint8_t> CardModel::ReadFlash(uint64_t offset, uint64_t length) const {
    return card_->ReadFlash(offset, length);
}
void CardModel::WriteFlash(uint64_t offset, const std::vector<uint8_t>& bytes) { card_->WriteFlash(offset, bytes); }
FlashStatistics CardModel::Flash() const { return card_->Flash(); }

}  // namespace sim::hw
