// The FPGA reload from the configuration flash (register 63) and the
// windows' address decoding by their BARs.
#include <cstdio>
#include <string>

#include "card.h"
#include "control/time.h"
#include "nt/bugcheck.h"

namespace sim::hw::k4 {

namespace {
constexpr uint64_t kWindowBytes[2] = {kRegisterWindowBytes, kSecondWindowBytes};
constexpr uint32_t kBarOffset[2] = {pci::kBar0, pci::kBar1};

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}
}  // namespace

// Everything the FPGA held is lost at once and its new identity is in place;
// nobody sees either until the reload ends, since the card answers nothing
// meanwhile. The flash is read now: the FPGA streams its configuration from
// it as the reload begins.
void Card::StartReload(uint64_t now_ns) {
    ++reloads_;
    const std::optional<FpgaImageInfo> image =
        ParseFpgaImageHeader(flash_.Read(0, kFpgaImageHeaderOffset + kFpgaImageHeaderBytes));
    uint8_t revision = pci_.Revision();
    if (image) {
        fpga_build_ = image->build;
        revision = image->revision;
    }
    spi_.Advance(now_ns);  // what was under way on the bus happened before
    spi_.PowerOn(now_ns);
    registers_.Clear();
    ResetOutputStage();
    dma_.PowerOn();
    clocking_.PowerOn();
    onboard_.PowerOn();
    pci_.Reload(parameters_, revision);
    reloading_ = true;
    reload_end_ns_ = now_ns + parameters_.fpga_reload_ns;
    PublishRate();
}

// Time is read only while a reload is pending, so a card that never reloads
// never moves a manual clock that advances at every reading.
bool Card::Reloading() const {
    if (!reloading_) return false;
    if (NowNs() < reload_end_ns_) return true;
    reloading_ = false;
    return false;
}

bool Card::Decoding(unsigned bar) const { return !attached_ || pci_.BarAddress(bar) == uint32_t(window_address_[bar]); }

void Card::CheckBarWrite(uint32_t offset, const void* buffer, uint32_t length) const {
    if (!attached_ || offset >= pci::kBar1 + 4 || uint64_t(offset) + length <= pci::kBar0) return;
    PciFunction after = pci_;
    after.Write(offset, buffer, length);
    for (unsigned bar = 0; bar < 2; ++bar) {
        if (!window_address_[bar]) continue;
        const uint32_t value = after.BarAddress(bar);
        const uint32_t sizing = uint32_t(~(kWindowBytes[bar] - 1));
        if (value == 0 || value == uint32_t(window_address_[bar]) || value == sizing) continue;
        sim::nt::NotModelled("Nixora K4 model: moving BAR" + std::to_string(bar) + " (configuration offset " +
                             Hex(kBarOffset[bar]) + ") from " + Hex(window_address_[bar]) + " to " + Hex(value) +
                             "; a BAR may be written with 0, all ones or the address it was attached at");
    }
}

bool Card::FpgaReloading() const {
    std::lock_guard lock(lock_);
    return Reloading();
}

}  // namespace sim::hw::k4
