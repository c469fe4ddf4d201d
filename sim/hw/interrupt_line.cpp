// The card's interrupt line and its place on the platform. The line is
// level-sensitive: asserted while interrupts are enabled and a latched cause
// is pending (and INTx is not disabled in the command register). The sink
// (SetInterruptLine once attached) is called with no card lock held, inside
// an interrupt-raising scope: the thread that raised the line runs the
// service routine once the update is over and the card's locks are free, so
// the routine reads a settled line and status (the delivery thread, taking
// it instead, reads them from its own thread).
#include <utility>

#include "card.h"
#include "control/hw_bus.h"
#include "nt/bugcheck.h"

namespace sim::hw::k4 {

bool Card::LineWanted() const {
    if (Removed() || faults_.Active(CardFault::kLostInterrupts)) return false;
    if (pci_.Command() & pci::kCommandInterruptDisable) return false;
    return dma_.CausePending();
}

void Card::UpdateLine() {
    InterruptRaisingScope raising;  // ends after the line mutex is released
    std::unique_lock line(line_mutex_);
    if (line_updating_) {
        line_dirty_ = true;  // the running update looks again before it ends
        return;
    }
    line_updating_ = true;
    do {
        line_dirty_ = false;
        bool wanted;
        {
            std::lock_guard lock(lock_);
            wanted = LineWanted();
            if (line_dropped_ && wanted && line_reported_) {
                // Down and up again since the last report: the fall first,
                // then the loop reports the rise.
                wanted = false;
                line_dirty_ = true;
            }
            line_dropped_ = false;
            pci_.SetInterruptStatus(dma_.CausePending());
        }
        if (wanted == line_reported_) continue;
        line_reported_ = wanted;
        if (wanted) ++line_raises_;
        auto sink = sink_;
        line.unlock();
        if (sink) sink(wanted);
        line.lock();
    } while (line_dirty_);
    line_updating_ = false;
}

void Card::SetInterruptSink(std::function<void(bool)> sink) {
    {
        std::lock_guard line(line_mutex_);
        sink_ = std::move(sink);
        line_reported_ = false;  // the new sink starts from a dropped line
    }
    UpdateLine();
}

bool Card::InterruptAsserted() const {
    std::lock_guard line(line_mutex_);
    return line_reported_;
}

void Card::AttachToPlatform(uint32_t interrupt_vector) {
    DetachFromPlatform();
    const uint64_t lengths[2] = {kRegisterWindowBytes, kSecondWindowBytes};
    MmioDevice* windows[2] = {&register_window_, SecondWindow()};
    for (unsigned bar = 0; bar < 2; ++bar) {
        if (!windows[bar]) continue;
        uint64_t address = AllocateDeviceAddress(lengths[bar]);
        if (!AttachDeviceWindow(address, lengths[bar], windows[bar]))
            sim::nt::NotModelled("Nixora K4 model: the platform refused the card's window");
        std::lock_guard lock(lock_);
        window_address_[bar] = address;
        pci_.SetBarAddress(bar, uint32_t(address));
    }
    {
        std::lock_guard lock(lock_);
        pci_.SetInterruptLine(uint8_t(interrupt_vector));
        attached_ = true;
    }
    SetInterruptSink([interrupt_vector](bool asserted) { SetInterruptLine(interrupt_vector, asserted); });
}

void Card::DetachFromPlatform() {
    {
        std::lock_guard lock(lock_);
        if (!attached_) return;
        attached_ = false;
    }
    // Drop the line as the sink goes, so no vector stays asserted.
    std::function<void(bool)> sink;
    bool was_asserted;
    {
        std::lock_guard line(line_mutex_);
        sink = std::exchange(sink_, nullptr);
        was_asserted = std::exchange(line_reported_, false);
    }
    if (was_asserted && sink) sink(false);
    for (unsigned bar = 0; bar < 2; ++bar) {
        uint64_t address;
        {
            std::lock_guard lock(lock_);
            address = std::exchange(window_address_[bar], 0);
        }
        if (address) DetachDeviceWindow(address);
    }
}

uint64_t Card::WindowAddress(unsigned bar) const {
    std::lock_guard lock(lock_);
    return window_address_[bar];
}

}  // namespace sim::hw::k4
