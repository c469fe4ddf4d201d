#pragma once
// The Nixora K4 card model, as tests and the machine plug it in and drive it.
//
// What the card is, seen from the bus:
//  - a PCI function (PciDevice): vendor/device ids of hw/card_ids.h, the
//    revision, command/status, BAR0 (the register window, 64 KiB), BAR1 (the
//    second window, 16 KiB, optional), the interrupt line, the power
//    management capability at 0x40 and the PCI Express capability at 0x58;
//  - BAR0: register n at byte 4n (n < 128), the mixer words at 0x8800..0x8BFF;
//    the register map, from the card's side, is hw/k4_registers.h;
//  - one level-sensitive interrupt line: asserted while interrupts are
//    enabled (DMA control bit 1) and a latched cause (status 0x0800 block
//    done, 0x4000 started) is pending; reading the status register clears
//    the latched causes and so drops the line;
//  - bus-master DMA into the block area whose bus address (register 1) and
//    block count (register 4) the driver writes.
//
// What it does with the DMA (C = DMA channel count, a firmware property,
// 256 by default; B = block count):
//  - DMA channel c's ring is B x 16 32-bit words at byte c x B x 64 of the
//    block area. DMA channels c < C/2 are record channels c, c >= C/2 are
//    playback channels c - C/2.
//  - On a card with the second window (BAR1) the engine's three bus-master
//    channels are enabled by bit 0 of its words 0x0004 (record halves into
//    host memory), 0x1004 (playback halves from host memory) and 0x2004 (the
//    engine: DMA ready rises only with it); all read 0 at power-on. Without
//    the window they are always enabled.
//  - DMA ready (status bit 4) rises dma_ready_delay_ns after DMA mode bit 1
//    (configured) is set. Setting the interrupt-enable bit while configured
//    and ready latches the start marker (0x4000) at once, run bit or not.
//  - While the run bit is set (and the engine configured and ready) every
//    frame of the sample clock moves one sample of every channel; after
//    each half ring (B x 8 frames) the block-done cause is latched and the
//    half bit (0x1000) shows which half was completed: it reads 0 after
//    half 0, set after half 1. A start begins at frame 0 with the bit set
//    (as if half 1 had just ended), so the first half completed is half 0.
//  - A playback half is copied from host memory when the card starts to play
//    it; a record half is written to host memory when the card has recorded
//    all of it (just before its interrupt). The ring geometry is taken when
//    the engine starts.
//  - Channel enables: bit (k mod 32) of register 8 + k/32 enables playback
//    DMA channel k of the direction, of register 12 + k/32 record channel k
//    (the driver sets both bits of a pair). Taken per half: a playback
//    channel disabled when its half is copied plays silence; a record channel
//    disabled when its half is written leaves its ring alone.
//  - DMA loopback (DMA mode bit 3): record channel c records what playback
//    channel c plays from DMA, i.e. DMA channel C/2 + c into DMA channel c.
//  - Sync-bus start (register 49 bit 0): the engine does not start on its
//    run bit alone; it holds the start until every card of its sync bus
//    whose start bit is set holds one, and then they all start on the same
//    frame (hw/sync_bus.h). A card alone on its bus starts a block later.
//
// Channels and signals: 128 record and 128 playback channels. Record
// channels 0-63 come from MADI input 1, 64-127 from input 2; playback
// channels 0-63 go to MADI output 1, 64-127 to output 2 (the routing and
// volume stage of the mixer words will sit between playback and outputs;
// for now an output carries its playback channel unchanged). A MADI link
// carries the whole 32-bit word. Signals are plugged like cables; a MADI
// input is locked while what is plugged into it delivers frames at a rate.
//
// Sample clock: at the rate of the source that the clock select register
// picks (1 internal oscillator: rate = tuning word x 5 MHz / 2^32, or, with
// a crystal family in register 45 (1 44.1 kHz, 3 48 kHz), the power-of-two
// multiple of that crystal nearest it; 4/5 MADI inputs; 2 sync bus; 0 TDM
// bus; 8..14 word clock). A super clock (above 1 MHz) reaches the card only
// while the word-clock input is terminated (register 30 bit 31). In real time a clock
// thread moves frames as sim::NowNs() passes; stepped, RunSamples moves
// exactly the frames asked, whatever the rate.
//
// Serial bus (registers 24-29; hw/spi_controller.h): a transfer sends the
// bits written to 25 and then receives the bits of 26 with the chip select
// of 24 held; 28 reads bit 31 idle, bit 30 ready for a word, bit 29 a word
// received; one bit takes spi_bit_time_unit_ns x (divider + 1). On chip
// select 1 the configuration flash (hw/flash_chip.h), on chip select 2 the
// MADI and clock device (hw/onboard_devices.h), which answers only once the
// bus start-up (register 5 all ones, register 62 bit 31 low, ready, high)
// has run it. Its registers 64 (clock recovery), 65 (the routing and volume
// stage's word format) and 66 (sender configuration: the frame and channel
// mode each output's cables carry to the receiving card) act as described
// in hw/onboard_devices.h.
//
// FPGA reload: writing a word with bit 0 set to register 63 reloads the
// FPGA from the configuration flash. The reload takes fpga_reload_ns of
// host time (sim::NowNs, so a manual clock decides when it ends). It loses
// the FPGA's configuration at once: every register and mixer word returns
// to its power-on value, the DMA engine stops and forgets its
// configuration, interrupts are off (the line drops), the serial-bus
// controller aborts its transfer and the on-board devices are back in their
// power-on state (ready, not running: the bus start-up must run again).
// While the reload runs the card is off the link: every read of either
// window and of configuration space answers all ones and writes are lost;
// the sample clock moves no DMA. When it ends, configuration space is back
// at its power-on layout with the bus's assignments gone (BAR0 and BAR1 0,
// interrupt line 0, command 0, link control 0), register 63 reads the build
// and configuration byte 0x08 the revision of the flash image's header
// (read from the flash when the reload begins; see kFpgaImageHeaderOffset).
// A flash without a valid header keeps the build and revision the card had.
// The signals plugged in, the MIDI ports and the flash itself are not part
// of the FPGA's configuration and stay as they were.
//
// Address decoding: once attached to the platform, a window answers only
// while its BAR holds the address it was attached at; while the BAR reads 0
// (after a reload, before the driver restores it) reads answer all ones and
// writes are lost. A BAR is written whole; writing it with anything but 0,
// all ones (the sizing protocol) or the attached address fails loudly: the
// model does not move its windows.
//
// Thread safety: every member may be called from any thread. The card
// keeps one lock; it is never held while the interrupt sink runs, so the
// sink may read the status register from its own or another thread.
// Generators and captures run under the card's lock: they must not call
// back into a card.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/hw_bus.h"
#include "control/pci_device.h"
#include "control/sample_clock.h"
#include "hw/card_ids.h"

namespace sim::hw {

namespace k4 {
class Card;
}
class SyncBusLine;  // hw/sync_bus.h

enum MadiPort : uint32_t { kMadiPort1 = 0, kMadiPort2 = 1 };
constexpr uint32_t kMadiPortCount = 2;
constexpr uint32_t kMadiChannelsPerPort = 64;
constexpr uint32_t kRecordChannelCount = 128;
constexpr uint32_t kPlaybackChannelCount = 128;
constexpr uint32_t kCardMidiPortCount = 4;

// One 32-bit word of MADI channel `channel` (0..63) at frame `frame` of the
// generator (frames counted from when it was plugged in).
using SampleFunction = std::function<uint32_t(uint32_t channel, uint64_t frame)>;

// What a WAV file's generator plays once it has played the file's last frame.
enum class WavFileEnd : uint32_t {
    kSilence,  // silence on the file's channels from then on
    kLoop,     // the file again from its first frame
};

// A signal source for a MADI input: a rate and a sample per channel and frame.
struct MadiGenerator {
    uint32_t rate_hz = 48000;
    SampleFunction sample;

    // Channel in bits 24-31, frame count in bits 0-23: every word says where
    // it came from (CounterWord gives the expected value).
    static MadiGenerator Counter(uint32_t rate_hz = 48000);
    static constexpr uint32_t CounterWord(uint32_t channel, uint64_t frame) {
        return channel << 24 | uint32_t(frame & 0xFFFFFF);
    }
    // Channel k plays its table over and over; channels without one are silent.
    static MadiGenerator Table(std::vector<std::vector<uint32_t>> per_channel, uint32_t rate_hz = 48000);
    // Channel k carries a sine of base_hz x (k + 1), left-aligned 24-bit
    // samples of the given peak (1.0 = full scale).
    static MadiGenerator Sine(double base_hz, double peak = 0.5, uint32_t rate_hz = 48000);
    // A WAV file, read whole when the generator is made, at the file's rate:
    // file channel i on MADI channel first_channel + i, the other channels
    // silent. Each sample is left-aligned in the 32-bit word as the card
    // carries it: a 16-bit sample s is s << 16, a 24-bit one s << 8, a 32-bit
    // one as it is, and a float x is x * 2^31 rounded to nearest and clipped
    // to the 32-bit range (the inverse of libsndfile's normalisation of a
    // 32-bit word to float, so a float file made from card words gives them
    // back). Throws std::invalid_argument, naming the file, for a file that
    // cannot be opened or read, one that is not a WAV file of 16-, 24- or
    // 32-bit PCM or 32-bit float samples, a rate of 0, or more channels than
    // fit from first_channel on the port's 64.
    static MadiGenerator WavFile(const std::string& path, uint32_t first_channel = 0,
                                 WavFileEnd end = WavFileEnd::kSilence);
};

// The samples of a WAV file made from a capture.
enum class WavSampleFormat : uint32_t {
    kPcm24,  // the top 24 bits of each word (the low 8 are dropped)
    kPcm32,  // the whole word
};

// Records what a MADI output sends, per channel, from when it is attached
// (up to max_frames frames; later frames are counted but not kept).
class MadiCapture {
public:
    explicit MadiCapture(uint64_t max_frames = 1u << 20);
    uint64_t Frames() const;  // frames sent since attached (or cleared)
    std::vector<uint32_t> Channel(uint32_t channel) const;
    void Clear();
    // Writes the frames kept so far of channels first_channel ..
    // first_channel + channel_count - 1 as a WAV file at rate_hz (the card's
    // rate, CardModel::SampleRateHz), channel first_channel first; the
    // frames are taken at once, so a capture still attached writes the
    // frames it held at the call. Throws std::invalid_argument for a rate of
    // 0, no channels or channels past the port's 64, or a file that cannot
    // be created; std::runtime_error when writing it fails.
    void WriteWavFile(const std::string& path, uint32_t rate_hz, uint32_t first_channel, uint32_t channel_count,
                      WavSampleFormat format = WavSampleFormat::kPcm24) const;

    // The card's side: `frames` frames of 64 channels, channel-major
    // (channel k's words at block[k x frames ...]).
    void Append(const uint32_t* block, uint64_t frames);

private:
    // The frames lie in blocks of kBlockFrames frames of all 64 channels
    // (channel k's words at [k x kBlockFrames ...]) that never move once
    // taken: the card appends on the sample clock's thread under its lock,
    // so a step pays for the frames it adds and at most one new block,
    // never for a copy of the frames kept before it.
    static constexpr uint64_t kBlockFrames = 4096;
    uint64_t KeptLocked() const { return frames_ < max_frames_ ? frames_ : max_frames_; }
    uint32_t WordLocked(uint32_t channel, uint64_t frame) const {
        return blocks_[frame / kBlockFrames][channel * kBlockFrames + frame % kBlockFrames];
    }

    const uint64_t max_frames_;
    mutable std::mutex mutex_;
    uint64_t frames_ = 0;
    std::vector<std::unique_ptr<uint32_t[]>> blocks_;  // reserved for max_frames_ at the start; kept by Clear
};

// Faults a test can inject; ClearFaults (or a CardFaultScope) ends them all.
enum class CardFault : uint32_t {
    kHardwareErrors,   // status bits 0-3 read as set (SetHardwareErrorBits chooses which; default bit 0)
    kDmaNeverReady,    // status bit 4 never rises
    kLostInterrupts,   // causes latch, but the interrupt line is never raised
    kRemoved,          // the card left the bus: every read (registers, config) is all ones, writes are lost,
                       // no DMA, no interrupt, no MADI output
    kCounterNoSignal,  // the frequency and period counters never show a valid count
};
struct CardFaultInfo {
    CardFault fault;
    const char* name;
};
extern const CardFaultInfo kCardFaults[5];
const char* CardFaultName(CardFault fault);
std::optional<CardFault> CardFaultByName(std::string_view name);

// Faults of the serial bus and the flash on it; ClearFaults (and so a
// CardFaultScope) ends them too.
enum class BusFault : uint32_t {
    kSerialBusNeverIdle,  // the controller hangs: register 28 reads 0 (never idle, nothing ready), words are lost
    kFlashEraseFails,     // erases change nothing: flash types 1/2 raise their erase error bit, type 0 stays busy
    kFlashProgramFails,   // programs change nothing: types 1/2 raise their program error bit, type 0 stays busy
    kFlashReadFails,      // every read's first data byte comes back with bit 0 flipped
};
struct BusFaultInfo {
    BusFault fault;
    const char* name;
};
extern const BusFaultInfo kBusFaults[4];
const char* BusFaultName(BusFault fault);
std::optional<BusFault> BusFaultByName(std::string_view name);

struct CardModelParameters {
    uint16_t vendor_id = kCardPciVendorId;
    uint16_t device_id = kCardPciDeviceIdA;
    uint8_t revision = kCardPciRevisionDefault;  // configuration byte 0x08 at power-on
    uint32_t fpga_build = 0x0105;                // register 63 at power-on (a reload takes the flash image's)
    uint64_t fpga_reload_ns = 1'500'000'000;     // an FPGA reload from flash (register 63)
    uint32_t dma_channel_count = 256;            // a power of two, 2..256
    bool second_window = true;                   // BAR1 present
    ClockMode clock_mode = ClockMode::kRealTime;
    std::shared_ptr<SampleClock> clock;  // a shared clock (sync-bus group); null: one of its own in clock_mode
    // The sync bus's start line the card is cabled to (MakeSyncBus); null: a
    // line of its own. Cards on one bus share their clock too (`clock` must
    // be set), as the bus carries it.
    std::shared_ptr<SyncBusLine> sync_bus;
    uint64_t dma_ready_delay_ns = 100'000;
    uint64_t counter_gate_ns = 0;  // a counter shows its valid bit this long after its select was written
    uint32_t midi_output_fifo_bytes = 64;
    uint32_t midi_output_bytes_per_second = 3125;  // 31,250 baud, 10 bits a byte
    uint64_t madi_link_frames = 16384;             // a cable buffers at most this much before dropping the oldest

    // Serial bus: one bit takes spi_bit_time_unit_ns x (divider + 1), the
    // divider being what was written to register 29 (0 makes transfers
    // instantaneous). The driver's divider of 15 gives 3.125 MHz.
    uint64_t spi_bit_time_unit_ns = 20;
    // On-board devices report ready this long after the run line went low
    // following the start-up word (the driver waits 5 ms).
    uint64_t onboard_settle_ns = 1'000'000;
    uint8_t onboard_build_suffix = 1;  // register 2 of the MADI and clock device

    // The configuration flash on chip select 1 (see hw/flash_chip.h): type
    // 0 the card's own, 4,096 pages of 264 bytes; 1 and 2 16 MiB chips.
    uint32_t flash_type = 0;
    uint64_t flash_page_program_ns = 2'000'000;
    uint64_t flash_block_erase_ns = 45'000'000;     // type 0's 8-page block, types 1/2's 64 KiB sector
    uint64_t flash_chip_erase_ns = 20'000'000'000;  // types 1/2's bulk erase
    uint64_t flash_configure_ns = 1'000'000;        // page size, protection and unprotect commands
};

// Chip selects of the serial-bus devices.
constexpr uint32_t kFlashChipSelect = 1;
constexpr uint32_t kMadiDeviceChipSelect = 2;

struct SerialBusStatistics {
    uint64_t transfers = 0;   // transfers that ended (chip select released at their end)
    uint64_t aborted = 0;     // transfers ended by a controller reset
    uint64_t words_lost = 0;  // words written to 27 while the holding word was full or beyond the write count
    uint64_t bits_sent = 0;
    uint64_t bits_received = 0;
    uint32_t divider = 0;  // the clock divider last written to register 29 (it reads the received bits)
};

struct FlashStatistics {
    uint64_t commands = 0;  // write commands executed or refused
    uint64_t erases = 0;    // erase operations carried out
    uint64_t page_programs = 0;
    uint64_t refused_commands = 0;  // while busy, without write enable, unknown or malformed
    uint64_t failed_stages = 0;     // operations a flash fault made fail
    bool busy = false;
    bool sectors_protected = false;
    uint32_t page_bytes = 0;  // the page size in use
};

// A sync bus's start line for CardModelParameters::sync_bus.
std::shared_ptr<SyncBusLine> MakeSyncBus();

struct CardStatistics {
    uint64_t frames = 0;            // frames the card's sample clock moved through it
    uint64_t block_interrupts = 0;  // halves completed (block-done causes latched)
    uint64_t start_markers = 0;
    uint64_t line_raises = 0;     // times the interrupt line went up
    uint64_t dma_bus_errors = 0;  // halves not moved: block area not host memory, or bad geometry
    uint64_t dma_starts = 0;
    bool dma_running = false;
    uint32_t ring_position = 0;    // frame within the ring while running
    uint64_t dma_start_frame = 0;  // the sample clock's frame at which the engine last started
    bool dma_start_held = false;   // the run bit is set, and the start waits for the sync bus's start line
    uint64_t fpga_reloads = 0;     // FPGA reloads started (register 63)
};

// The FPGA configuration image in the flash carries an 8-byte header at
// image byte 0x40 (flash byte 0x40: the driver writes image bytes in file
// order): the magic "NXK4", the FPGA build (u16, little-endian), the PCI
// revision (u8), and a check byte that makes the eight bytes sum to 0
// modulo 256. An erased flash (all FF) has no valid header.
constexpr uint64_t kFpgaImageHeaderOffset = 0x40;
constexpr uint32_t kFpgaImageHeaderBytes = 8;
struct FpgaImageInfo {
    uint16_t build;
    uint8_t revision;
};
// An image of `bytes` bytes (at least kFpgaImageHeaderOffset +
// kFpgaImageHeaderBytes) with a valid header and, around it, bytes that
// differ from image to image and from offset to offset, so a flash test
// sees misplaced bytes. Throws std::invalid_argument for a build above
// 0xFFFF or an image too small for its header.
std::vector<uint8_t> MakeFpgaImage(uint32_t build, uint8_t revision, size_t bytes);
// The header of an image (or of the flash's first bytes), when it is valid.
std::optional<FpgaImageInfo> ParseFpgaImageHeader(const std::vector<uint8_t>& image);

class CardModel : public PciDevice {
public:
    explicit CardModel(CardModelParameters parameters = {});
    ~CardModel() override;
    CardModel(const CardModel&) = delete;
    CardModel& operator=(const CardModel&) = delete;

    const CardModelParameters& Parameters() const;

    // PCI function.
    uint32_t ReadConfig(uint32_t offset, void* buffer, uint32_t length) override;
    uint32_t WriteConfig(uint32_t offset, const void* buffer, uint32_t length) override;
    MmioDevice& RegisterWindow();  // BAR0
    MmioDevice* SecondWindow();    // BAR1, null when the card has none

    // Plugs the card into the platform as a PCI bus would: BARs get free
    // physical ranges (AllocateDeviceAddress) written into configuration
    // space, the windows are claimed (AttachDeviceWindow), the interrupt line
    // drives SetInterruptLine(vector) and the configuration interrupt-line
    // byte holds the vector's low byte. Undone by DetachFromPlatform or the
    // destructor.
    void AttachToPlatform(uint32_t interrupt_vector);
    void DetachFromPlatform();
    uint64_t RegisterWindowAddress() const;  // 0 when not attached
    uint64_t SecondWindowAddress() const;
    // Routes the line elsewhere instead (a test's observer); called with
    // every change of the line, never with the card's lock held.
    void SetInterruptSink(std::function<void(bool asserted)> sink);
    bool InterruptAsserted() const;

    // Sample clock. RunSamples / RunUntilInterrupts need a stepped clock and
    // step every card that shares it.
    SampleClock& Clock();
    uint64_t RunSamples(uint64_t frames);
    // Runs until `count` more halves have completed (or max_frames have
    // moved); returns the halves completed.
    uint64_t RunUntilInterrupts(uint64_t count, uint64_t max_frames = 1u << 22);
    uint32_t SampleRateHz() const;

    // Signals.
    void PlugMadiInput(MadiPort input, MadiGenerator generator);
    void UnplugMadiInput(MadiPort input);
    // A cable from `output` of `from` into `input` of `to` (the same card
    // or another); replaces what was plugged into the input.
    static void ConnectMadi(CardModel& from, MadiPort output, CardModel& to, MadiPort input);
    void CaptureMadiOutput(MadiPort output, std::shared_ptr<MadiCapture> capture);
    void ReleaseMadiCapture(MadiPort output, const std::shared_ptr<MadiCapture>& capture);
    bool MadiInputLocked(MadiPort input) const;
    uint32_t MadiInputRateHz(MadiPort input) const;  // 0 when unlocked
    // Clock inputs by the rate they carry; 0 unplugs. The word-clock input
    // takes the signal's frequency: a word clock (fs) or a super clock
    // (64, 128 or 256 x fs; the counter sees a signal above 1 MHz / 256).
    void PlugWordClock(uint32_t signal_hz);
    void PlugSyncBus(uint32_t rate_hz);
    void PlugTdmBus(uint32_t rate_hz);

    // MIDI, by the card's port number m (0..3). Input bytes wait until the
    // driver fetches them; output bytes leave the card's FIFO at MIDI speed.
    void MidiInputSend(uint32_t port, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> MidiOutputTake(uint32_t port);

    // Faults.
    void SetFault(CardFault fault, bool active = true);
    void SetHardwareErrorBits(uint32_t bits);  // bits 0-3; 0 ends the fault
    bool FaultActive(CardFault fault) const;
    void ClearFaults();

    CardStatistics Statistics() const;
    // True while an FPGA reload runs (see the top of this header).
    bool FpgaReloading() const;

    // Serial bus and its devices.
    void SetBusFault(BusFault fault, bool active = true);
    bool BusFaultActive(BusFault fault) const;
    SerialBusStatistics SerialBus() const;
    bool OnboardDevicesRunning() const;
    uint8_t MadiDeviceRegister(uint8_t reg) const;  // what a read of the device's register answers
    // The flash as an array of bytes: type 0 pages of 264 bytes one after
    // the other, image byte i at byte i (the driver sends image bytes in
    // file order).
    uint64_t FlashBytes() const;
    std::vector<uint8_t> ReadFlash(uint64_t offset, uint64_t length) const;
    void WriteFlash(uint64_t offset, const std::vector<uint8_t>& bytes);
    FlashStatistics Flash() const;

private:
    std::unique_ptr<k4::Card> card_;
};

// Ends every fault of a card when the scope ends, so a failing case cannot
// leave one behind.
class CardFaultScope {
public:
    explicit CardFaultScope(CardModel& card) : card_(card) {}
    ~CardFaultScope() { card_.ClearFaults(); }
    CardFaultScope(const CardFaultScope&) = delete;
    CardFaultScope& operator=(const CardFaultScope&) = delete;

private:
    CardModel& card_;
};

}  // namespace sim::hw
