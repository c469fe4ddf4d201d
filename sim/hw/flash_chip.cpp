// The configuration flash: its families' commands, busy times and faults.
#include <algorithm>
#include <stdexcept>

#include "flash_chip.h"

namespace sim::hw::k4 {

// Models a serial flash as the controller sees it, one chip-select frame at a time. OnSelect
// empties the frame and OnByte collects what is sent. The first NextByte decodes the frame as a
// read, while a frame from which nothing was read is executed by OnDeselect as a command. Family 0
// goes through two page buffers and the others through a write-enable latch, and both end in Erase
// and Program on the shared array. Times are passed in by the caller, and busy periods decide
// which commands are refused.
const FlashFamily kFlashFamilies[3] = {
    {264, 4096, {0x1F, 0x25, 0x00, 0x00}, false, 0, 0, 0, true},
    {256, 65536, {0x20, 0xBA, 0x18, 0x10}, true, 0x20, 0x10, 0x02, true},
    {256, 65536, {0x01, 0x20, 0x18, 0x4D}, false, 0x20, 0x40, 0, false},
};

namespace {
constexpr uint32_t kPagesPerBlock = 8;        // family 0's erase block
constexpr uint64_t kSectorBytes = 64 * 1024;  // families 1 and 2's sector erase
constexpr uint8_t kPageFlashDensity = 0x24;   // status bits 5-2: 1001

// Runs while the constructor initialises its members, so a bad type throws before a chip exists.
const FlashFamily& Family(uint32_t type) {
    if (type >= std::size(kFlashFamilies)) throw std::invalid_argument("Nixora K4 model: flash type must be 0, 1 or 2");
    return kFlashFamilies[type];
}
size_t FaultIndex(BusFault fault) { return size_t(fault); }
}  // namespace

// `protected_` is initialised from `family_`, so it must stay declared after it in the class.
FlashChip::FlashChip(const CardModelParameters& parameters)
    : type_(parameters.flash_type),
      family_(Family(parameters.flash_type)),
      timings_{parameters.flash_page_program_ns, parameters.flash_block_erase_ns, parameters.flash_chip_erase_ns,
               parameters.flash_configure_ns},
      protected_(family_.factory_protected) {
    if (PageFlash())
        for (auto& buffer : buffers_) buffer.assign(family_.page_bytes, 0xFF);
}

// An empty vector stands for a fully erased chip. Code that indexes `memory_` directly must call
// this first.
void FlashChip::Ensure() const {
    if (memory_.empty()) memory_.assign(Bytes(), 0xFF);
}

std::vector<uint8_t> FlashChip::Read(uint64_t offset, uint64_t length) const {
    // Comparing the length with what is left after the offset avoids a sum that could overflow.
    if (offset > Bytes() || length > Bytes() - offset) throw std::out_of_range("Nixora K4 model: flash range");
    if (memory_.empty()) return std::vector<uint8_t>(length, 0xFF);  // never written: erased, and not made for a look
    return {memory_.begin() + offset, memory_.begin() + offset + length};
}

// Sets the contents directly, past protection, faults and counters. Unlike Program it can turn 0
// bits back into 1.
void FlashChip::Write(uint64_t offset, const std::vector<uint8_t>& bytes) {
    if (offset > Bytes() || bytes.size() > Bytes() - offset) throw std::out_of_range("Nixora K4 model: flash range");
    Ensure();
    std::copy(bytes.begin(), bytes.end(), memory_.begin() + offset);
}

void FlashChip::SetFault(BusFault fault, bool active) {
    faults_[FaultIndex(fault)] = active;
    // Either fault may have left the chip stuck, so it is released only once both are off.
    if (!faults_[FaultIndex(BusFault::kFlashEraseFails)] && !faults_[FaultIndex(BusFault::kFlashProgramFails)])
        stuck_ = false;
}

void FlashChip::ClearFaults() {
    std::fill(std::begin(faults_), std::end(faults_), false);
    stuck_ = false;
}

FlashStatistics FlashChip::Statistics(uint64_t now_ns) const {
    FlashStatistics statistics = statistics_;
    statistics.busy = Busy(now_ns);
    statistics.sectors_protected = protected_;
    statistics.page_bytes = page_256_ ? 256 : family_.page_bytes;
    return statistics;
}

// Called before an erase or program touches the array, so a failed stage leaves the contents
// unchanged. True tells the caller to stop.
bool FlashChip::Fail(BusFault stage, uint8_t error_bit) {
    if (!faults_[FaultIndex(stage)]) return false;
    if (PageFlash())
        stuck_ = true;  // no error flag to raise: the chip never reports ready
    else
        errors_ |= error_bit;
    ++statistics_.failed_stages;
    return true;
}

void FlashChip::Program(uint64_t offset, const uint8_t* data, size_t length) {
    Ensure();
    // Programming can only clear bits: 0x3C over 0xF0 leaves 0x30, and 0xFF changes nothing.
    for (size_t i = 0; i < length; ++i) memory_[offset + i] &= data[i];
    ++statistics_.page_programs;
}

void FlashChip::Erase(uint64_t offset, uint64_t length) {
    Ensure();
    // Cuts the range at the end of the chip. `offset` must not lie beyond it, or the subtraction
    // wraps.
    length = std::min(length, Bytes() - offset);
    std::fill_n(memory_.begin() + offset, length, 0xFF);
    ++statistics_.erases;
}

// Family 0's address: page and byte within it, by the page size in use.
uint64_t FlashChip::PageOffset(uint32_t address, uint32_t* byte) const {
    // Address 0xA10 is page 5, byte 16 with 264-byte pages, but page 10, byte 16 with 256-byte
    // ones.
    uint32_t page = page_256_ ? (address >> 8) & 0xFFF : (address >> 9) & 0xFFF;
    uint32_t in_page = page_256_ ? address & 0xFF : address & 0x1FF;
    *byte = std::min(in_page, family_.page_bytes - 1);
    // Pages stay 264 bytes apart in either mode, so page 10 starts at 2640 even when only 256
    // bytes of it are addressed.
    return uint64_t(page) * family_.page_bytes;
}

uint8_t FlashChip::StatusByte(uint8_t command, uint64_t now_ns) const {
    bool busy = Busy(now_ns);
    // Here bit 7 means ready: an idle, protected chip with 264-byte pages reads 0x80 + 0x24 + 0x2
    // = 0xA6.
    if (PageFlash())
        return uint8_t((busy ? 0 : 0x80) | kPageFlashDensity | (protected_ ? 0x2 : 0) | (page_256_ ? 0x1 : 0));
    if (command == 0x70) return uint8_t((busy ? 0 : 0x80) | errors_);
    // Bit 0 means busy here, the reverse of bit 7 in the other two forms. A family with a flag
    // status register shows its errors only there, through 0x70.
    return uint8_t((busy ? 0x1 : 0) | (write_enabled_ ? 0x2 : 0) | (family_.flag_status ? 0 : errors_));
}

void FlashChip::OnSelect(uint64_t) {
    frame_.clear();
    output_ = Output::kNone;
    output_count_ = 0;
}

void FlashChip::OnByte(uint8_t byte, uint64_t) {
    // A runaway write keeps at most a header and two pages (the devices
    // wrap within their page buffer anyway).
    if (frame_.size() < 8 + 2 * size_t(family_.page_bytes)) frame_.push_back(byte);
}

// The first byte the controller clocks in decides what the command reads.
void FlashChip::StartRead(uint64_t now_ns) {
    output_ = Output::kNone;
    if (frame_.empty()) return;
    uint8_t command = frame_[0];
    output_command_ = command;
    // The id and the status are answered before the busy test, so a controller can poll during an
    // erase.
    if (command == 0x9F) {
        output_ = Output::kId;
        return;
    }
    if ((PageFlash() && command == 0xD7) ||
        (!PageFlash() && (command == 0x05 || (family_.flag_status && command == 0x70)))) {
        output_ = Output::kStatus;
        return;
    }
    // Bytes needed before data flows: the command and three address bytes, plus one dummy byte for
    // 0x0B or four for 0xD2.
    size_t header = command == 0x03 ? 4 : command == 0x0B ? 5 : (PageFlash() && command == 0xD2) ? 8 : 0;
    if (!header || frame_.size() < header) return;
    // The output stays kNone, so a read refused here returns 0xFF to its end, even if the chip
    // becomes ready meanwhile.
    if (Busy(now_ns)) {
        ++statistics_.refused_commands;
        return;
    }
    uint32_t byte = 0;
    uint64_t offset = PageFlash() ? PageOffset(Address(), &byte) : Address() % Bytes();
    if (command == 0xD2) {
        output_ = Output::kPage;
        page_start_ = offset;
        page_byte_ = byte;
    } else {
        output_ = Output::kArray;
        read_offset_ = offset + byte;
    }
    Ensure();
}

uint8_t FlashChip::NextByte(uint64_t at_ns) {
    // Counting from the first byte also tells OnDeselect that this frame was a read.
    if (output_count_++ == 0) StartRead(at_ns);
    uint8_t value = 0xFF;
    switch (output_) {
    case Output::kNone: return 0xFF;
    case Output::kId: return output_count_ <= 4 ? family_.id[output_count_ - 1] : 0x00;
    // Worked out anew for each byte at its own time, so one long status read can see the chip
    // become ready.
    case Output::kStatus: return StatusByte(output_command_, at_ns);
    case Output::kArray:
        value = memory_[read_offset_];
        read_offset_ = (read_offset_ + 1) % Bytes();
        break;
    case Output::kPage: {
        uint32_t size = page_256_ ? 256 : family_.page_bytes;
        value = memory_[page_start_ + page_byte_];
        // A page read wraps within its page, whereas an array read runs on and wraps at the end of
        // the chip.
        page_byte_ = (page_byte_ + 1) % size;
        break;
    }
    }
    // Flips one bit in the first data byte only, so 0xFF reads as 0xFE. Id and status bytes have
    // already returned.
    if (output_count_ == 1 && faults_[FaultIndex(BusFault::kFlashReadFails)]) {
        value ^= 0x01;
        ++statistics_.failed_stages;
    }
    return value;
}

void FlashChip::OnDeselect(uint64_t at_ns) {
    if (output_count_ != 0 || frame_.empty()) return;  // a read, or nothing sent
    ++statistics_.commands;
    if (PageFlash())
        ExecutePageFlash(at_ns);
    else
        ExecuteNorFlash(at_ns);
}

void FlashChip::ExecutePageFlash(uint64_t now_ns) {
    const uint8_t command = frame_[0];
    const bool to_buffer = command == 0x84 || command == 0x87;
    const int buffer = (command == 0x87 || command == 0x89 || command == 0x86) ? 1 : 0;
    // One buffer may be filled while the other is being programmed: after 0x83 starts, 0x87 is
    // accepted but 0x84 is refused.
    if (Busy(now_ns) && !(to_buffer && programming_buffer_ != buffer)) {
        ++statistics_.refused_commands;
        return;
    }
    const uint32_t page_size = page_256_ ? 256 : family_.page_bytes;
    switch (command) {
    case 0x3D:
        if (frame_.size() != 4 || frame_[1] != 0x2A) break;
        if (frame_[2] == 0x80 && (frame_[3] == 0xA7 || frame_[3] == 0xA6)) {
            page_256_ = frame_[3] == 0xA6;
        } else if (frame_[2] == 0x7F && (frame_[3] == 0xA9 || frame_[3] == 0x9A)) {
            protected_ = frame_[3] == 0xA9;
        } else {
            break;
        }
        Busy(timings_.configure_ns, now_ns);
        return;
    case 0x50: {
        if (frame_.size() < 4) break;
        // A block is eight pages, so its number starts three bits above the page number: bit 12
        // instead of 9, or 11 instead of 8.
        uint32_t block = page_256_ ? (Address() >> 11) & 0x1FF : (Address() >> 12) & 0x1FF;
        // A protected chip ignores the command without counting it as refused. Protection is
        // tested first, so no failed stage is counted either.
        if (protected_ || Fail(BusFault::kFlashEraseFails, 0)) return;
        Erase(uint64_t(block) * kPagesPerBlock * family_.page_bytes, uint64_t(kPagesPerBlock) * family_.page_bytes);
        Busy(timings_.block_erase_ns, now_ns);
        return;
    }
    case 0x84:
    case 0x87: {
        if (frame_.size() < 4) break;
        uint32_t byte = (page_256_ ? Address() & 0xFF : Address() & 0x1FF) % page_size;
        for (size_t i = 4; i < frame_.size(); ++i) {
            buffers_[buffer][byte] = frame_[i];
            // With 264-byte pages, four bytes sent from byte 262 land in 262, 263, 0 and 1.
            byte = (byte + 1) % page_size;
        }
        return;
    }
    case 0x83:
    case 0x86:
    case 0x88:
    case 0x89: {
        if (frame_.size() < 4) break;
        uint32_t byte = 0;
        uint64_t page = PageOffset(Address(), &byte);
        if (protected_ || Fail(BusFault::kFlashProgramFails, 0)) return;
        // 0x88 and 0x89 skip the erase, so they can only clear bits of what the page already
        // holds.
        if (command == 0x83 || command == 0x86) Erase(page, page_size);
        Program(page, buffers_[buffer].data(), page_size);
        Busy(timings_.page_program_ns, now_ns);
        programming_buffer_ = buffer;
        return;
    }
    default: break;
    }
    // Reached by each `break` above: unknown commands, short frames and wrong configuration
    // sequences.
    ++statistics_.refused_commands;
}

void FlashChip::ExecuteNorFlash(uint64_t now_ns) {
    const uint8_t command = frame_[0];
    const bool reset_armed = reset_enabled_;
    // Any command disarms the reset, even one refused as busy, so 0x99 works only directly after
    // 0x66.
    reset_enabled_ = false;
    if (Busy(now_ns)) {
        ++statistics_.refused_commands;
        return;
    }
    auto needs_write_enable = [&] {
        bool enabled = write_enabled_;
        // The latch is spent by the attempt, even if protection or a fault then stops it. Each
        // erase or program needs its own 0x06.
        write_enabled_ = false;
        if (!enabled) ++statistics_.refused_commands;
        return enabled;
    };
    auto refuse_protected = [&](uint8_t stage_error) {
        if (!protected_) return false;
        // Unlike family 0, a protected chip here reports the refusal, in error bits that stay
        // until cleared or reset.
        errors_ |= stage_error | family_.protection_error;
        return true;
    };
    switch (command) {
    case 0x06: write_enabled_ = true; return;
    case 0x04: write_enabled_ = false; return;
    case 0x66:
        if (!family_.flag_status) break;
        reset_enabled_ = true;
        return;
    case 0x99:
    case 0xF0:
        // Each family has its own reset: 0x99 with a flag status register, 0xF0 without.
        // Protection survives both.
        if ((command == 0x99) != family_.flag_status || (command == 0x99 && !reset_armed)) break;
        write_enabled_ = false;
        errors_ = 0;
        return;
    case 0x50:
    case 0x30:
        if ((command == 0x50) != family_.flag_status) break;
        errors_ = 0;
        return;
    case 0xE4:
        if (!family_.flag_status) break;
        if (!needs_write_enable()) return;
        protected_ = false;
        Busy(timings_.configure_ns, now_ns);
        return;
    case 0x60:
    case 0xC7:
        if (!needs_write_enable() || refuse_protected(family_.erase_error)) return;
        if (Fail(BusFault::kFlashEraseFails, family_.erase_error)) return;
        Erase(0, Bytes());
        Busy(timings_.chip_erase_ns, now_ns);
        return;
    case 0xD8:
        // Tested before the latch, so a frame without a full address leaves write enable set.
        if (frame_.size() < 4) break;
        if (!needs_write_enable() || refuse_protected(family_.erase_error)) return;
        if (Fail(BusFault::kFlashEraseFails, family_.erase_error)) return;
        // Rounds down to the sector holding the address: 0x12345 erases from 0x10000.
        Erase(Address() / kSectorBytes * kSectorBytes, kSectorBytes);
        Busy(timings_.block_erase_ns, now_ns);
        return;
    case 0x02: {
        if (frame_.size() < 4) break;
        if (!needs_write_enable() || refuse_protected(family_.program_error)) return;
        if (Fail(BusFault::kFlashProgramFails, family_.program_error)) return;
        // Data beyond the page wraps to its start, the later byte winning.
        uint32_t page_size = family_.page_bytes;
        uint64_t page = Address() / page_size * page_size;
        // Bytes not sent stay 0xFF, which Program leaves unchanged in the array, so a whole page
        // can be passed for a partial write.
        std::vector<uint8_t> data(page_size, 0xFF);
        uint32_t byte = Address() % page_size;
        for (size_t i = 4; i < frame_.size(); ++i) {
            data[byte] = frame_[i];
            byte = (byte + 1) % page_size;
        }
        Program(page, data.data(), page_size);
        Busy(timings_.page_program_ns, now_ns);
        return;
    }
    default: break;
    }
    ++statistics_.refused_commands;
}

}  // namespace sim::hw::k4
