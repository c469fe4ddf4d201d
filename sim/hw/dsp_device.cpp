// The DSP device's identity and memory: the two mapped regions, the
// accesses of the core-interface library with their bounds, injected
// failures and write log. The running mix is in dsp_program.cpp.
#include "dsp_device.h"

#include <algorithm>
#include <stdexcept>

#include "dsp_words.h"

namespace sim::hw::dsp {
namespace {

// Mix commands up to the level words, and the start block.
struct Region {
    uint32_t first;
    uint32_t end;
    uint32_t index;  // of its first word in the memory
};
// The regions sit back to back in one vector, so the second starts at the first one's word count.
// Both bounds are byte addresses, and `end` is exclusive.
constexpr Region kRegions[] = {
    {kDspMixCommandBase, kDspLevelBase + 4 * kDspLevelWords, 0},
    {kDspStartBlockBase, kDspStartBlockBase + 4 * kDspStartBlockWords,
     (kDspLevelBase + 4 * kDspLevelWords - kDspMixCommandBase) / 4},
};
constexpr uint32_t kMemoryWords = kRegions[1].index + kDspStartBlockWords;
constexpr uint32_t kLevelsEnd = kDspLevelBase + 4 * kDspLevelWords;

// `last` is inclusive while `end` is exclusive, hence the two different comparisons. The sum is
// 64-bit because an access near the top of the address space would wrap in 32 bits. An access of
// no words overlaps nothing.
bool Overlaps(uint32_t address, uint32_t count, uint32_t first, uint32_t last) {
    const uint64_t end = uint64_t(address) + 4ull * count;  // exclusive
    return count > 0 && address <= last && end > first;
}

}  // namespace

// Memory starts as zeros, which decode to filter slots not in use and mix commands of gain 0, so a
// new device is silent until words are written.
Device::Device(DspDeviceParameters parameters) : parameters_(std::move(parameters)), memory_(kMemoryWords, 0) {}

std::string Device::Name() const {
    if (!parameters_.name.empty()) return parameters_.name;
    std::string name = "DSP ";
    // The type code is read as four characters, highest byte first: 0x41424344 gives "DSP ABCD".
    for (int i = 3; i >= 0; --i) name += char(parameters_.type_code >> (8 * i));
    return name;
}

uint32_t Device::ClockMode() const {
    // The setters may run on another thread while a library reads the mode. The mutex is not
    // recursive, so code already holding it, such as Run, reads `parameters_` directly.
    std::lock_guard guard(lock_);
    return parameters_.clock_mode;
}
uint32_t Device::SampleRate() const {
    std::lock_guard guard(lock_);
    return parameters_.sample_rate;
}
void Device::SetClockMode(uint32_t clock_mode) {
    std::lock_guard guard(lock_);
    parameters_.clock_mode = clock_mode;
}
void Device::SetSampleRate(uint32_t rate) {
    std::lock_guard guard(lock_);
    parameters_.sample_rate = rate;
}

// A range must lie wholly in one region, since neighbours in the vector need not be neighbours in
// the address space. With a count of 0, an aligned address equal to a region's end is still
// accepted.
int64_t Device::IndexOf(uint32_t address, uint32_t count) {
    if (address % 4) return -1;
    const uint64_t end = uint64_t(address) + 4ull * count;
    for (const Region& region : kRegions)
        if (address >= region.first && end <= region.end) return region.index + (address - region.first) / 4;
    return -1;
}

// Takes no lock, because Run calls it with the lock held. An unmapped address would turn the -1
// into a huge index, so callers pass only mapped, aligned ones.
uint32_t Device::Word(uint32_t address) const { return memory_[size_t(IndexOf(address, 1))]; }

// A bad range throws here, where Read returns a result code. Injected failures do not apply.
std::vector<uint32_t> Device::Words(uint32_t address, uint32_t count) const {
    std::lock_guard guard(lock_);
    const int64_t at = IndexOf(address, count);
    if (at < 0) throw std::out_of_range("DSP words outside the mapped memory");
    return std::vector<uint32_t>(memory_.begin() + at, memory_.begin() + at + count);
}

// Goes around the faults, the write log and the ban on writing level words, so a caller can set up
// any mapped word.
void Device::SetWords(uint32_t address, const std::vector<uint32_t>& words) {
    std::lock_guard guard(lock_);
    const int64_t at = IndexOf(address, uint32_t(words.size()));
    // The size is tested as well because the cast above keeps only its low 32 bits: 2^32 words
    // would pass IndexOf as a count of 0.
    if (at < 0 || words.size() > kMemoryWords) throw std::out_of_range("DSP words outside the mapped memory");
    std::copy(words.begin(), words.end(), memory_.begin() + at);
}

// The oldest matching fault is charged for the access, and later ones wait until it is used up. A
// fault with 2 remaining fails two matching accesses and then stays in the list at 0, skipped. The
// caller holds the lock.
bool Device::Fails(DspAccess kind, uint32_t address, uint32_t count) {
    for (Fault& fault : faults_) {
        if (fault.kind != kind || fault.remaining == 0 || !Overlaps(address, count, fault.first, fault.last)) continue;
        if (fault.remaining != DspDevice::kForever) --fault.remaining;
        return true;
    }
    return false;
}

DspAccessResult Device::Read(uint32_t address, uint32_t* words, uint32_t count) {
    std::lock_guard guard(lock_);
    const int64_t at = IndexOf(address, count);
    // The range is tested before the faults, so an access outside the memory uses up no injected
    // failure. On any result but kOk the caller's buffer is left as it was.
    if (at < 0 || (!words && count)) return DspAccessResult::kOutOfRange;
    if (Fails(DspAccess::kRead, address, count)) return DspAccessResult::kFailed;
    std::copy_n(memory_.begin() + at, count, words);
    return DspAccessResult::kOk;
}

DspAccessResult Device::Write(uint32_t address, const uint32_t* words, uint32_t count) {
    std::lock_guard guard(lock_);
    const int64_t at = IndexOf(address, count);
    if (at < 0 || (!words && count)) {
        // Nothing of the caller's buffer is read when its range is not mapped.
        log_.push_back({address, {}, DspAccessResult::kOutOfRange});
        return DspAccessResult::kOutOfRange;
    }
    // The words are copied before the outcome is known, so the log also shows what a refused or
    // failed write tried to store.
    DspWrite entry{address, std::vector<uint32_t>(words, words + count), DspAccessResult::kOk};
    // Touching a single level word refuses the whole write: two words starting at kDspLevelBase -
    // 4 store neither. This comes before Fails, so such a write uses up no fault.
    if (Overlaps(address, count, kDspLevelBase, kLevelsEnd - 1))
        entry.result = DspAccessResult::kOutOfRange;  // the level words are the DSP's
    else if (Fails(DspAccess::kWrite, address, count))
        entry.result = DspAccessResult::kFailed;
    else
        std::copy_n(words, count, memory_.begin() + at);
    const DspAccessResult result = entry.result;
    log_.push_back(std::move(entry));
    return result;
}

// `first` and `last` are byte addresses, both inclusive. A count of kForever never runs down.
void Device::FailAccesses(DspAccess kind, uint32_t count, uint32_t first, uint32_t last) {
    std::lock_guard guard(lock_);
    faults_.push_back({kind, count, first, last});
}

void Device::ClearFaults() {
    std::lock_guard guard(lock_);
    faults_.clear();
}

std::vector<DspWrite> Device::WriteLog() const {
    std::lock_guard guard(lock_);
    return log_;
}

void Device::ClearWriteLog() {
    std::lock_guard guard(lock_);
    log_.clear();
}

}  // namespace sim::hw::dsp

namespace sim::hw {

// An unlisted clock mode gives 0, and Run then executes no mix command, leaving its outputs
// silent.
uint32_t DspCommandCapacity(uint32_t clock_mode) {
    switch (clock_mode) {
    case 1:
    case 4: return 256;
    case 2:
    case 5: return 512;
    case 3: return 1024;
    default: return 0;
    }
}

DspDevice::DspDevice(DspDeviceParameters parameters) : device_(std::make_unique<dsp::Device>(std::move(parameters))) {}
// Defined here because the unique_ptr can delete a dsp::Device only where that class is complete.
DspDevice::~DspDevice() = default;

uint32_t DspDevice::TypeCode() const { return device_->TypeCode(); }
std::string DspDevice::Name() const { return device_->Name(); }
uint32_t DspDevice::ClockMode() const { return device_->ClockMode(); }
uint32_t DspDevice::SampleRate() const { return device_->SampleRate(); }
uint32_t DspDevice::CommandCapacity() const { return DspCommandCapacity(ClockMode()); }
std::vector<uint32_t> DspDevice::Words(uint32_t address, uint32_t count) const {
    return device_->Words(address, count);
}
void DspDevice::SetWords(uint32_t address, const std::vector<uint32_t>& words) { device_->SetWords(address, words); }
std::array<uint32_t, kDspLevelWords> DspDevice::Levels() const {
    // One call under one lock: Run holds the same lock for its whole block, so the levels cannot
    // mix two blocks.
    const std::vector<uint32_t> words = Words(kDspLevelBase, kDspLevelWords);
    std::array<uint32_t, kDspLevelWords> levels{};
    std::copy(words.begin(), words.end(), levels.begin());
    return levels;
}
DspAccessResult DspDevice::Read(uint32_t address, uint32_t* words, uint32_t count) {
    return device_->Read(address, words, count);
}
DspAccessResult DspDevice::Write(uint32_t address, const uint32_t* words, uint32_t count) {
    return device_->Write(address, words, count);
}
void DspDevice::FailAccesses(DspAccess kind, uint32_t count, uint32_t first, uint32_t last) {
    device_->FailAccesses(kind, count, first, last);
}
void DspDevice::ClearFaults() { device_->ClearFaults(); }
std::vector<DspWrite> DspDevice::WriteLog() const { return device_->WriteLog(); }
void DspDevice::ClearWriteLog() { device_->ClearWriteLog(); }
std::vector<DspSignal> DspDevice::Run(const std::vector<DspSignal>& inputs) { return device_->Run(inputs); }
void DspDevice::ResetSignalState() { device_->ResetSignalState(); }

}  // namespace sim::hw
