#pragma once
// The card's configuration flash on chip select 1, of one of the three
// families the card is built with (CardModelParameters::flash_type):
//
//   0  a page-organised flash of 4,096 pages of 264 bytes (1,081,344 bytes;
//      identification 1F 25 00 00). Status (D7): bit 7 ready, bits 5-2 the
//      density 1001, bit 1 sectors protected, bit 0 power-of-two pages.
//      Page size (3D 2A 80 A7 264 bytes, A6 256 bytes) and sector protection
//      (3D 2A 7F A9 on, 9A off: erase and program of a protected chip do
//      nothing) are configuration commands; block erase (50, 8 pages), two
//      264-byte buffers (write 84/87, to main memory without erase 88/89,
//      with erase 83/86), page read (D2 and 4 dummy bytes), array read (03,
//      0B with a dummy byte). Addresses: page << 9 | byte with 264-byte
//      pages, page << 8 | byte with 256-byte pages; blocks page / 8. It
//      leaves the factory with sectors protected and 264-byte pages.
//   1  a 16 MiB flash of 256-byte pages (identification 20 BA 18 10): reset
//      enable 66 / reset 99, write enable 06 / disable 04, status 05 (bit 0
//      busy, bit 1 write enabled), flag status 70 (bit 7 ready, bit 5 erase
//      error, bit 4 program error, bit 1 protection error; cleared by 50 or
//      a reset), E4 clears the sector protection bits (set when it leaves
//      the factory), bulk erase 60/C7, sector erase D8 (64 KiB), page
//      program 02, read 03 / fast read 0B.
//   2  a 16 MiB flash of 256-byte pages (identification 01 20 18 4D): reset
//      F0, write enable 06 / disable 04, status 05 (bit 0 busy, bit 1 write
//      enabled, bit 5 erase error, bit 6 program error; cleared by 30 or a
//      reset), bulk erase 60/C7, sector erase D8, page program 02, read 03 /
//      fast read 0B. No protection is set.
// Programming clears bits only (an unerased byte ends up old AND new);
// erasing sets bytes to FF. Commands take effect when the chip select is
// released; a busy chip refuses every command but its status reads (and the
// free buffer of family 0). A failing stage (the flash faults): erase or
// program change nothing and raise the family's error bit, or, for family
// 0 that has none, leave the chip busy while the fault lasts; reads return
// each read's first byte with bit 0 flipped.
#include <cstdint>
#include <vector>

#include "control/card_model.h"
#include "spi_slave.h"

namespace sim::hw::k4 {

struct FlashFamily {
    uint32_t page_bytes;
    uint32_t pages;
    uint8_t id[4];
    bool flag_status;     // errors in the flag status register (70), else in status register 1 (05)
    uint8_t erase_error;  // bit of the error register
    uint8_t program_error;
    uint8_t protection_error;
    bool factory_protected;
};
extern const FlashFamily kFlashFamilies[3];

class FlashChip : public SpiByteSlave {
public:
    explicit FlashChip(const CardModelParameters& parameters);

    uint64_t Bytes() const { return uint64_t(family_.page_bytes) * family_.pages; }
    std::vector<uint8_t> Read(uint64_t offset, uint64_t length) const;
    void Write(uint64_t offset, const std::vector<uint8_t>& bytes);
    void SetFault(BusFault fault, bool active);
    void ClearFaults();
    FlashStatistics Statistics(uint64_t now_ns) const;

protected:
    void OnSelect(uint64_t at_ns) override;
    void OnByte(uint8_t byte, uint64_t at_ns) override;
    uint8_t NextByte(uint64_t at_ns) override;
    void OnDeselect(uint64_t at_ns) override;

private:
    bool Busy(uint64_t now_ns) const { return stuck_ || now_ns < busy_until_ns_; }
    bool PageFlash() const { return type_ == 0; }
    uint8_t StatusByte(uint8_t command, uint64_t now_ns) const;
    uint32_t Address() const { return uint32_t(frame_[1]) << 16 | uint32_t(frame_[2]) << 8 | frame_[3]; }
    uint64_t PageOffset(uint32_t address, uint32_t* byte) const;  // family 0's page address decode
    void Program(uint64_t offset, const uint8_t* data, size_t length);
    void Erase(uint64_t offset, uint64_t length);
    void Busy(uint64_t ns, uint64_t now_ns) {
        busy_until_ns_ = now_ns + ns;
        programming_buffer_ = -1;
    }
    bool Fail(BusFault stage, uint8_t error_bit);  // true: the stage fails
    void Execute(uint64_t now_ns);
    void ExecutePageFlash(uint64_t now_ns);
    void ExecuteNorFlash(uint64_t now_ns);
    void StartRead(uint64_t now_ns);
    void Ensure() const;

    const uint32_t type_;
    const FlashFamily& family_;
    struct Timings {
        uint64_t page_program_ns, block_erase_ns, chip_erase_ns, configure_ns;
    };
    const Timings timings_;
    mutable std::vector<uint8_t> memory_;  // made on first use, all FF
    std::vector<uint8_t> buffers_[2];      // family 0's two page buffers
    int programming_buffer_ = -1;          // buffer whose page program runs
    bool protected_;
    bool page_256_ = false;
    bool write_enabled_ = false;
    bool reset_enabled_ = false;  // family 1: 66 arms a reset by 99
    uint8_t errors_ = 0;
    bool stuck_ = false;
    bool faults_[4] = {};
    uint64_t busy_until_ns_ = 0;
    FlashStatistics statistics_;

    // The command under way: its bytes so far.
    std::vector<uint8_t> frame_;
    bool refused_ = false;
    // Reads: the bytes that go out.
    enum class Output { kNone, kStatus, kId, kArray, kPage };
    Output output_ = Output::kNone;
    uint8_t output_command_ = 0;
    uint64_t read_offset_ = 0;
    uint64_t page_start_ = 0;  // family 0's page read wraps in its page
    uint32_t page_byte_ = 0;
    unsigned output_count_ = 0;
};

}  // namespace sim::hw::k4
