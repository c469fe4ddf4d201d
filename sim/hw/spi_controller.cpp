// The serial-bus controller's transfers and their timing.
#include <algorithm>

#include "spi_controller.h"

namespace sim::hw::k4 {

// Plays out serial transfers without a timer: each register access passes in the current time, and
// the shifts that ended by then are worked out before the access takes effect. The first data word
// takes the slave and both bit counts from the register file, so those registers must be written
// before it. The phase then goes from writing to reading to idle, with the slave deselected at the
// end or on a reset.
SpiController::SpiController(const CardModelParameters& parameters, const RegisterFile& registers,
                             std::function<SpiSlave*(uint32_t)> slave_at)
    : bit_unit_ns_(parameters.spi_bit_time_unit_ns), registers_(registers), slave_at_(std::move(slave_at)) {}

// Needs write_unassigned_ above 0, since with no bits the right shift would be by 32, which is
// undefined. With 40 bits to write, the first word takes 32 and the second 8, so a second word of
// 0xAB000000 is sent as 0xAB.
void SpiController::StartShift(uint32_t word, uint64_t at_ns) {
    shift_bits_ = std::min<uint32_t>(32, write_unassigned_);
    write_unassigned_ -= shift_bits_;
    shift_word_ = word >> (32 - shift_bits_);  // a partial word is left-aligned: its top bits go
    shift_end_ns_ = at_ns + shift_bits_ * BitNs();
    shifting_ = true;
}

void SpiController::End(uint64_t at_ns) {
    if (slave_) slave_->Deselect(at_ns);
    slave_ = nullptr;
    phase_ = Phase::kIdle;
    ++statistics_.transfers;
}

// Loops because one late call may cover several words, each stamped with its own bus time rather
// than now_ns.
void SpiController::Advance(uint64_t now_ns) {
    for (;;) {
        if (phase_ == Phase::kWriting) {
            if (shifting_) {
                if (shift_end_ns_ > now_ns) return;
                if (slave_) slave_->Shift(shift_word_, shift_bits_, shift_end_ns_);
                statistics_.bits_sent += shift_bits_;
                shifting_ = false;
                free_ns_ = shift_end_ns_;
                // The waiting word starts where the last one ended, so a late access adds no gap.
                if (holding_) {
                    holding_ = false;
                    StartShift(holding_word_, free_ns_);
                }
                continue;
            }
            if (write_unassigned_ > 0) return;  // the next word is the driver's to write
            phase_ = Phase::kReading;
            receive_start_ns_ = free_ns_;
            if (read_left_ == 0) {
                End(free_ns_);
                return;
            }
            continue;
        }
        if (phase_ != Phase::kReading) return;
        if (!receiving_) {
            if (received_ready_ || read_left_ == 0) return;  // the clock waits for 29 to be read
            receive_bits_ = std::min<uint32_t>(32, read_left_);
            receiving_ = true;
        }
        uint64_t end_ns = receive_start_ns_ + receive_bits_ * BitNs();
        if (end_ns > now_ns) return;
        // A shift by 32 would be undefined, so a full word gets its mask directly; 8 bits give
        // 0xFF.
        uint32_t mask = receive_bits_ == 32 ? ~0u : (1u << receive_bits_) - 1;
        received_ = slave_ ? slave_->Receive(receive_bits_, receive_start_ns_) & mask : mask;
        statistics_.bits_received += receive_bits_;
        read_left_ -= receive_bits_;
        receiving_ = false;
        received_ready_ = true;
        receive_start_ns_ = end_ns;  // the next word starts when this one is taken, not before
        if (read_left_ == 0) {
            End(end_ns);
            return;
        }
    }
}

void SpiController::DataWritten(uint32_t word, uint64_t now_ns) {
    Advance(now_ns);
    if (never_idle_) return;
    if (phase_ == Phase::kIdle) {
        slave_ = slave_at_(registers_.Written(kSerialSlave));
        write_unassigned_ = registers_.Written(kSerialWriteBits);
        read_left_ = registers_.Written(kSerialReadBits);
        received_ready_ = false;
        holding_ = false;
        phase_ = Phase::kWriting;
        free_ns_ = now_ns;
        if (slave_) slave_->Select(now_ns);
        if (write_unassigned_ > 0) StartShift(word, now_ns);
    } else if (phase_ == Phase::kWriting && write_unassigned_ > 0 && !holding_) {
        if (shifting_) {
            holding_ = true;
            holding_word_ = word;
        } else {
            StartShift(word, std::max(free_ns_, now_ns));
        }
    } else {
        ++statistics_.words_lost;  // written while the holding word was full, or beyond the write count
    }
    // With 0 bits to write, this moves the transfer on to reading at once, or ends it if there is
    // nothing to read either.
    Advance(now_ns);
}

void SpiController::ControlWritten(uint32_t value, uint64_t now_ns) {
    Advance(now_ns);
    if (value != 0) return;
    if (phase_ != Phase::kIdle) {
        if (slave_) slave_->Deselect(now_ns);
        slave_ = nullptr;
        ++statistics_.aborted;
    }
    phase_ = Phase::kIdle;
    holding_ = shifting_ = receiving_ = received_ready_ = false;
    write_unassigned_ = read_left_ = 0;
}

void SpiController::DividerWritten(uint32_t value, uint64_t now_ns) {
    // Words that ended before now are counted at the old divider.
    Advance(now_ns);
    divider_ = value & 0xFF;
}

uint32_t SpiController::Status(uint64_t now_ns) {
    Advance(now_ns);
    if (never_idle_) return 0;
    uint32_t status = 0;
    if (phase_ == Phase::kIdle) status |= kSerialIdle;
    if (!holding_) status |= kSerialReadyForWord;
    if (received_ready_) status |= kSerialWordReceived;
    return status;
}

uint32_t SpiController::Received(uint64_t now_ns) {
    Advance(now_ns);
    if (received_ready_) {
        received_ready_ = false;
        // The bus clock stood still until this read: a word that ended at 1000 ns and is taken at
        // 1500 lets the next start at 1500.
        receive_start_ns_ = std::max(receive_start_ns_, now_ns);
        Advance(now_ns);
    }
    return received_;
}

}  // namespace sim::hw::k4
