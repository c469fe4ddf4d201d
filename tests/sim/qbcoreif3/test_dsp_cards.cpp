// The core-interface library qbcoreif3.dll with DSP devices of the device
// source: they arrive as cards with their device-type code, clock mode and
// rate, leave, change their clock mode and rate, become unavailable and
// available again; their DSP memory is reached by ordinals 5 and 6, bounds
// checked, with injected failures and the device's write log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "control/dsp_device.h"
#include "control/process.h"
#include "qbcoreif3.h"
#include "support/qcif_events.h"
#include "support/qcif_library.h"
#include "support/test_support.h"
#include "windows.h"

namespace {

using sim::hw::DspAccess;
using sim::hw::DspAccessResult;
using sim::hw::DspDevice;
using sim::hw::DspDeviceParameters;

using test::QcifName;
using Seen = test::QcifSeen;
using Client = test::QcifEvents;

// The library loaded into a process, its DSP side reached by ordinal as the
// mixer engine reaches it.
class DspCards : public ::testing::Test {
protected:
    // The process is entered before the library is loaded, so loading and the later calls happen
    // inside its scope. A failed ASSERT here skips the test body but not TearDown, which therefore
    // checks what was actually set up.
    void SetUp() override {
        process_ = sim::CreateProcess("kvo2host.exe");
        scope_.emplace(process_);
        qcif.Load(NXK4_QBCOREIF3_MODULE);
        ASSERT_TRUE(qcif.module);
        ASSERT_TRUE(qcif.init && qcif.done && qcif.register_callback && qcif.read_dsp && qcif.write_dsp &&
                    qcif.available && qcif.unavailable);
    }
    // Order matters. The library is shut down first, then the devices are unplugged, because
    // plugging goes through free functions outside this fixture and a device left behind would
    // show up in the next test. The module is freed while the process scope is still entered, and
    // the process ends last.
    void TearDown() override {
        if (initialised_) qcif.done();
        sim::hw::UnplugAllDspDevices();
        if (qcif.module) FreeLibrary(qcif.module);
        scope_.reset();
        sim::EndProcess(process_);
    }

    void Init() {
        uint32_t version = 0;
        ASSERT_EQ(qcif.init(&version), 0u);
        // Reached when init succeeded, since a failing ASSERT returns early; TearDown then leaves
        // out the matching done().
        initialised_ = true;
    }
    void InitAndRegister() {
        // A fatal failure inside Init() returns from Init() alone, so it has to be checked here to
        // keep the registration from running on an uninitialised library.
        ASSERT_NO_FATAL_FAILURE(Init());
        ASSERT_EQ(qcif.register_callback(Client::Callback, &client, 1), 0u);
    }
    std::shared_ptr<DspDevice> Plug(DspDeviceParameters parameters = {}) {
        auto device = std::make_shared<DspDevice>(parameters);
        // An EXPECT rather than an ASSERT, because gtest's fatal assertions need a function
        // returning void.
        EXPECT_TRUE(sim::hw::PlugDspDevice(device));
        return device;
    }
    // The record the library reported for the device's arrival.
    TCardIfc* RecordOf(const std::shared_ptr<DspDevice>& device) {
        // Matches by name and returns the earliest arrival, so tests need distinct device names,
        // and for a device plugged a second time this still yields the first record. The result is
        // null if no arrival was seen, which callers assert on before using it.
        for (const Seen& seen : client.Events(qcif_ev_CardAdded))
            if (QcifName(seen.card) == device->Name()) return seen.card;
        return nullptr;
    }

    Client client;
    test::QcifLibrary qcif;
    PEPROCESS process_ = nullptr;

private:
    std::optional<sim::ProcessScope> scope_;
    bool initialised_ = false;
};

// Covers both ways a card can arrive: two devices are present before init and reported during the
// registration, the third is plugged while the library runs. Each arrival is checked twice, in the
// event's own data and in the card record it points to.
TEST_F(DspCards, DevicesArriveAsCardsWithTheirTypeCodeClockModeAndRate) {
    const struct Row {
        DspDeviceParameters parameters;
        // Rows with true must come before rows with false. The arrivals are compared with the rows
        // by index further down, and the devices present at the start are reported first.
        bool before_init;  // present when the library starts, else plugged while it runs
    } rows[] = {
        {{sim::hw::DspCardTypeCode(0), 3, 48000, "Mixer A"}, true},
        {{sim::hw::DspCardTypeCode(7), 2, 88200, "Mixer B"}, true},
        {{sim::hw::DspCardTypeCode(14), 1, 192000, "Mixer C"}, false},
    };
    std::vector<std::shared_ptr<DspDevice>> devices;
    for (const Row& row : rows)
        if (row.before_init) devices.push_back(Plug(row.parameters));
    // A client reads the start block while it handles the arrival, as the
    // engine does.
    std::vector<uint32_t> reads;
    client.on_event = [&](TCardIfc* card, uint32_t event) {
        uint32_t block[sim::hw::kDspStartBlockWords];
        if (event == qcif_ev_CardAdded)
            reads.push_back(qcif.read_dsp(card, 0, sim::hw::kDspStartBlockBase, block, sim::hw::kDspStartBlockWords));
    };
    ASSERT_NO_FATAL_FAILURE(InitAndRegister());
    EXPECT_EQ(client.Events().size(), 2u);  // inside the registration
    // Delivery is synchronous: the events for devices already present run on the thread that
    // registers, before the call returns.
    for (const Seen& seen : client.Events()) EXPECT_EQ(seen.thread, std::this_thread::get_id());
    for (const Row& row : rows)
        if (!row.before_init) devices.push_back(Plug(row.parameters));

    const std::vector<Seen> added = client.Events(qcif_ev_CardAdded);
    // Fatal, because the loop below indexes rows by the position in added.
    ASSERT_EQ(added.size(), std::size(rows));
    // One successful read per arrival, which shows that the callback can call back into the
    // library and that the card's DSP memory is already reachable at that moment.
    EXPECT_EQ(reads, std::vector<uint32_t>(std::size(rows), 0u));
    for (size_t i = 0; i < added.size(); ++i) {
        SCOPED_TRACE(rows[i].parameters.name);
        const Seen& seen = added[i];
        EXPECT_STREQ(seen.info.Name, rows[i].parameters.name.c_str());
        EXPECT_EQ(QcifName(seen.card), rows[i].parameters.name);
        EXPECT_EQ(seen.info.ProductInfo.PID, rows[i].parameters.type_code);
        EXPECT_EQ(seen.card->ProductInfo.PID, rows[i].parameters.type_code);
        EXPECT_EQ(seen.info.ClockMode, rows[i].parameters.clock_mode);
        EXPECT_EQ(seen.info.Samplerate, rows[i].parameters.sample_rate);
        EXPECT_EQ(seen.card->ClockMode, rows[i].parameters.clock_mode);
        EXPECT_EQ(seen.card->Samplerate, rows[i].parameters.sample_rate);
        EXPECT_EQ(seen.card->InitInfo.State, uint32_t(qcif_cis_Active));
        EXPECT_EQ(seen.card->Header, 0x46494351u);
        EXPECT_EQ(seen.card->Ntfy, 0u);  // no control device
        EXPECT_EQ(QcifFileOf(seen.card), nullptr);
    }
    // The device-type code is the PCI device identifier's hex digits, last first.
    EXPECT_EQ(sim::hw::DspCardTypeCode(0), uint32_t('1' | '0' << 8 | 'A' << 16 | '4' << 24));
}

// Follows one device through arrival, removal and a second arrival. The word written before the
// removal is what later proves that the memory belongs to the device and not to the card record.
TEST_F(DspCards, AnUnpluggedDeviceIsRemovedAndItsRecordOutlivesTheEvent) {
    ASSERT_NO_FATAL_FAILURE(InitAndRegister());
    const auto device = Plug({sim::hw::DspCardTypeCode(3), 3, 48000, "Leaving"});
    TCardIfc* card = RecordOf(device);
    ASSERT_TRUE(card);
    uint32_t word = 0x12345678;
    ASSERT_EQ(qcif.write_dsp(card, 0, &word, sim::hw::kDspStartBlockBase, 1), 0u);

    EXPECT_TRUE(sim::hw::UnplugDspDevice(device));
    // The device is no longer plugged, so the second call reports false, and the single removal
    // event below shows that it raised nothing.
    EXPECT_FALSE(sim::hw::UnplugDspDevice(device));
    const std::vector<Seen> removed = client.Events(qcif_ev_CardRemoved);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].card, card);
    EXPECT_EQ(QcifName(card), "Leaving");  // still readable
    // The record, DSP number and address are the ones that worked above, so the error comes from
    // the device being gone. It is the common error, not the invalid parameter that a bad address
    // gives.
    EXPECT_EQ(qcif.read_dsp(card, 0, sim::hw::kDspStartBlockBase, &word, 1), uint32_t(qcif_res_CommonError));
    EXPECT_EQ(qcif.write_dsp(card, 0, &word, sim::hw::kDspStartBlockBase, 1), uint32_t(qcif_res_CommonError));
    // Still just the write made while plugged: an access through a removed card does not get as
    // far as the device, whereas a write refused for its address does appear in the log.
    EXPECT_EQ(device->WriteLog().size(), 1u);

    // Plugged again it is a new card with the memory it kept.
    ASSERT_TRUE(sim::hw::PlugDspDevice(device));
    const std::vector<Seen> added = client.Events(qcif_ev_CardAdded);
    // The client keeps all events since the start, so the new arrival is at index 1. RecordOf
    // would return the old record here.
    ASSERT_EQ(added.size(), 2u);
    EXPECT_NE(added[1].card, card);
    ASSERT_EQ(qcif.read_dsp(added[1].card, 0, sim::hw::kDspStartBlockBase, &word, 1), 0u);
    EXPECT_EQ(word, 0x12345678u);
}

// Drives the changes from both sides, the clock mode and rate from the device and the availability
// through the library's own calls, and expects one event for each effective change, in the order
// made.
TEST_F(DspCards, ClockModeAndRateChangesAndAvailabilityArriveAsEvents) {
    ASSERT_NO_FATAL_FAILURE(InitAndRegister());
    const auto device = Plug({sim::hw::DspCardTypeCode(1), 3, 48000, "Changing"});
    TCardIfc* card = RecordOf(device);
    ASSERT_TRUE(card);

    EXPECT_TRUE(sim::hw::ChangeDspClockMode(device, 2));
    EXPECT_FALSE(sim::hw::ChangeDspClockMode(device, 2));  // unchanged: no event
    EXPECT_TRUE(sim::hw::ChangeDspSampleRate(device, 96000));
    qcif.unavailable(card);
    qcif.available(card);

    const struct Row {
        uint32_t event;
        // Empty for events that carry the card's information instead of a single value; those are
        // checked by the card's name.
        std::optional<uint32_t> first_word;  // the event's value
    } rows[] = {
        {qcif_ev_CardAdded, {}},       {qcif_ev_ClockModeChanged, 2}, {qcif_ev_SampleRateChanged, 96000},
        {qcif_ev_CardUnavailable, {}}, {qcif_ev_CardAvailable, {}},
    };
    const std::vector<Seen> seen = client.Events();
    ASSERT_EQ(seen.size(), std::size(rows));
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].event, rows[i].event);
        EXPECT_EQ(seen[i].card, card);
        uint32_t first = 0;
        // The two change events put their new value in the first four bytes of the event data, so
        // the bytes are copied out without regard to the declared type of info.
        std::memcpy(&first, &seen[i].info, sizeof first);
        if (rows[i].first_word) {
            EXPECT_EQ(first, *rows[i].first_word);
        } else {
            EXPECT_STREQ(seen[i].info.Name, "Changing");
        }
    }
    // The record handed out at the arrival is updated in place, so a client holding the pointer
    // sees the new values without another arrival.
    EXPECT_EQ(card->ClockMode, 2u);
    EXPECT_EQ(card->Samplerate, 96000u);
    EXPECT_EQ(device->CommandCapacity(), 512u);
}

// The rows outline three mapped ranges: 0x2800 to 0x4FFF for reading and writing, 0x5000 to 0x517F
// for reading alone, and 0x5400 to 0x54FF for reading and writing. An access must lie wholly in
// mapped words, and a single read-only word makes the whole write fail.
TEST_F(DspCards, DspMemoryIsReachedThroughTheOrdinalsWithinItsMappedWords) {
    ASSERT_NO_FATAL_FAILURE(InitAndRegister());
    const auto device = Plug({sim::hw::DspCardTypeCode(5), 3, 48000, "Memory"});
    TCardIfc* card = RecordOf(device);
    ASSERT_TRUE(card);

    constexpr uint32_t kOk = qcif_res_Success, kBad = qcif_res_InvalidParameter;
    // The counts are in words, the addresses in bytes. From 0x2800, 0xA00 words end exactly at
    // 0x5000. Three words from 0x4FF8 end on the level word 0x5000, so the write is refused. A
    // count of 0x40000001 is 0x100000004 bytes, which cut to 32 bits would pass for a single word.
    const struct Row {
        const char* label;
        uint32_t address;
        uint32_t count;
        uint32_t read;   // result of a read
        uint32_t write;  // result of a write
    } rows[] = {
        {"first mix command", 0x2800, 1, kOk, kOk},
        {"every mix command", 0x2800, 1024, kOk, kOk},
        {"last filter word", 0x4FFC, 1, kOk, kOk},
        {"commands to the last filter word", 0x2800, 0xA00, kOk, kOk},
        {"the level words", 0x5000, 96, kOk, kBad},
        {"one level word among filter words", 0x4FF8, 3, kOk, kBad},
        {"the start block", 0x5400, 64, kOk, kOk},
        {"past the start block", 0x5400, 65, kBad, kBad},
        {"past the level words", 0x5000, 97, kBad, kBad},
        {"between levels and start block", 0x5180, 1, kBad, kBad},
        {"below the mix commands", 0x27FC, 1, kBad, kBad},
        {"across into the mix commands", 0x27FC, 2, kBad, kBad},
        {"unaligned", 0x2802, 1, kBad, kBad},
        {"wrapping around", 0xFFFFFFFC, 2, kBad, kBad},
        {"a count that wraps the byte range", 0x2800, 0x40000001, kBad, kBad},
    };
    // As large as the longest accepted access in the rows; a row with a bigger count must be
    // refused and takes the separate branch below.
    std::vector<uint32_t> buffer(0xA00);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const uint32_t count = std::min<uint32_t>(row.count, uint32_t(buffer.size()));
        if (row.count > buffer.size()) {  // the library checks the range before it touches the buffer
            EXPECT_EQ(qcif.read_dsp(card, 0, row.address, buffer.data(), row.count), row.read);
            EXPECT_EQ(qcif.write_dsp(card, 0, buffer.data(), row.address, row.count), row.write);
            continue;
        }
        // Each word holds its own address, so a word stored at the wrong place or in the wrong
        // order shows up when read back.
        for (uint32_t i = 0; i < count; ++i) buffer[i] = row.address + 4 * i;
        EXPECT_EQ(qcif.write_dsp(card, 0, buffer.data(), row.address, count), row.write);
        // The filler tells a refused read, which must leave the buffer untouched, from one that
        // copied something before failing.
        std::vector<uint32_t> back(count, 0xDEADBEEF);
        EXPECT_EQ(qcif.read_dsp(card, 0, row.address, back.data(), count), row.read);
        // Rows that can be read but not written are left out, as their words do not come from
        // buffer.
        if (row.write == kOk) {
            EXPECT_EQ(back, std::vector<uint32_t>(buffer.begin(), buffer.begin() + count));
        }
        if (row.read != kOk) {
            EXPECT_EQ(back, std::vector<uint32_t>(count, 0xDEADBEEF));
        }
    }
    // The level words are the DSP's: a refused write left them as they were.
    EXPECT_EQ(device->Words(sim::hw::kDspLevelBase, 96), std::vector<uint32_t>(96, 0));

    uint32_t word = 1;
    EXPECT_EQ(qcif.read_dsp(card, 1, 0x2800, &word, 1), kBad);  // only DSP 0
    EXPECT_EQ(qcif.write_dsp(card, 1, &word, 0x2800, 1), kBad);
    EXPECT_EQ(qcif.read_dsp(card, 0, 0x2800, nullptr, 1), kBad);
    EXPECT_EQ(qcif.write_dsp(card, 0, nullptr, 0x2800, 1), kBad);
    EXPECT_EQ(qcif.read_dsp(nullptr, 0, 0x2800, &word, 1), kBad);
    // A record the library never handed out gets the common error, like a removed card, while a
    // null card counts as an invalid parameter.
    TCardIfc stranger{};
    EXPECT_EQ(qcif.read_dsp(&stranger, 0, 0x2800, &word, 1), uint32_t(qcif_res_CommonError));
    EXPECT_EQ(qcif.write_dsp(&stranger, 0, &word, 0x2800, 1), uint32_t(qcif_res_CommonError));
}

// The return values are ignored on purpose, as the log is the subject. The third write goes to a
// level word and is refused, yet it still gets an entry with its result.
TEST_F(DspCards, TheWriteLogHoldsEveryWriteInOrderWithItsResult) {
    ASSERT_NO_FATAL_FAILURE(InitAndRegister());
    const auto device = Plug({sim::hw::DspCardTypeCode(2), 3, 48000, "Logged"});
    TCardIfc* card = RecordOf(device);
    ASSERT_TRUE(card);
    const uint32_t command = 0x01002000, pair[2] = {0x08000000, 0xF8000000}, level = 7;
    qcif.write_dsp(card, 0, &command, 0x2804, 1);
    qcif.write_dsp(card, 0, pair, 0x4800, 2);
    qcif.write_dsp(card, 0, &level, 0x5000, 1);
    const std::vector<sim::hw::DspWrite> log = device->WriteLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].address, 0x2804u);
    EXPECT_EQ(log[0].words, std::vector<uint32_t>{command});
    EXPECT_EQ(log[1].address, 0x4800u);
    EXPECT_EQ(log[1].words, std::vector<uint32_t>(pair, pair + 2));
    EXPECT_EQ(log[0].result, DspAccessResult::kOk);
    EXPECT_EQ(log[2].result, DspAccessResult::kOutOfRange);
    device->ClearWriteLog();
    EXPECT_TRUE(device->WriteLog().empty());
}

TEST_F(DspCards, InjectedFailuresFailTheAccessesTheyNameAndChangeNothing) {
    // Set before the device is plugged, so the reads made at its arrival fail.
    auto device = std::make_shared<DspDevice>(DspDeviceParameters{sim::hw::DspCardTypeCode(4), 3, 48000, "Faulty"});
    // Non-zero, so that a write of zeros slipping through the injected failure would be noticed.
    // Setting words directly adds no entry to the write log, whose size is checked below.
    device->SetWords(sim::hw::kDspStartBlockBase, {0x8000});
    // Without an address range, so the next read fails wherever it goes. The read in the arrival
    // callback uses it up.
    device->FailAccesses(DspAccess::kRead, 1);
    // The end address is inclusive and in bytes: 0x54FF takes in the last word, which starts at
    // 0x54FC.
    device->FailAccesses(DspAccess::kWrite, DspDevice::kForever, 0x5400, 0x54FF);
    std::vector<uint32_t> arrival_reads;
    client.on_event = [&](TCardIfc* card, uint32_t event) {
        uint32_t word = 0;
        if (event == qcif_ev_CardAdded) arrival_reads.push_back(qcif.read_dsp(card, 0, 0x5400, &word, 1));
    };
    ASSERT_NO_FATAL_FAILURE(InitAndRegister());
    ASSERT_TRUE(sim::hw::PlugDspDevice(device));
    EXPECT_EQ(arrival_reads, std::vector<uint32_t>{qcif_res_CommonError});
    TCardIfc* card = RecordOf(device);
    ASSERT_TRUE(card);

    uint32_t word = 0;
    EXPECT_EQ(qcif.read_dsp(card, 0, 0x5400, &word, 1), 0u);  // the one failing read is spent
    EXPECT_EQ(word, 0x8000u);
    const uint32_t zeros[2] = {};
    // The second row touches both an unmapped word and the failing range. It expects the invalid
    // parameter, so the range check takes precedence over an injected failure.
    const struct Row {
        const char* label;
        uint32_t address;
        uint32_t count;
        uint32_t result;
    } rows[] = {
        {"inside the failing range", 0x5400, 1, qcif_res_CommonError},
        {"reaching into it", 0x53FC, 2, qcif_res_InvalidParameter},  // not mapped before 0x5400
        {"its last word", 0x54FC, 1, qcif_res_CommonError},
        {"outside it", 0x2800, 2, qcif_res_Success},
        {"again inside", 0x5400, 2, qcif_res_CommonError},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(qcif.write_dsp(card, 0, zeros, row.address, row.count), row.result);
    }
    EXPECT_EQ(device->Words(0x5400, 1), std::vector<uint32_t>{0x8000});  // nothing written
    const std::vector<sim::hw::DspWrite> log = device->WriteLog();
    // One entry for every row, including the one refused for its range.
    ASSERT_EQ(log.size(), std::size(rows));
    EXPECT_EQ(log[0].result, DspAccessResult::kFailed);
    EXPECT_EQ(log[3].result, DspAccessResult::kOk);

    // Needed to end the write failure, which was set to last forever; the same write then
    // succeeds.
    device->ClearFaults();
    EXPECT_EQ(qcif.write_dsp(card, 0, zeros, 0x5400, 1), 0u);
    EXPECT_EQ(device->Words(0x5400, 1), std::vector<uint32_t>{0});
}

// A client that holds an event's delivery (the engine's device thread
// waiting for an instance another thread holds) must not stop that other
// thread's DSP writes.
TEST_F(DspCards, DspAccessOnAnotherThreadIsNotHeldUpByAnEventBeingDelivered) {
    ASSERT_NO_FATAL_FAILURE(InitAndRegister());
    const auto first = Plug({sim::hw::DspCardTypeCode(0), 3, 48000, "First"});
    TCardIfc* card = RecordOf(first);
    ASSERT_TRUE(card);
    std::atomic<bool> written{false};
    // Starts as a value other than success, so the final check fails if the writer never ran.
    std::atomic<uint32_t> result{~0u};
    std::thread writer;
    client.on_event = [&](TCardIfc*, uint32_t event) {
        // The joinable test lets one writer start at most, since assigning to a thread that is
        // still joinable would terminate the program.
        if (event != qcif_ev_CardAdded || writer.joinable()) return;
        writer = std::thread([&] {
            // The fixture's scope was entered on the test's thread, so the writer enters the
            // process for itself.
            sim::ProcessScope scope(process_);
            const uint32_t word = 0x2000;
            result = qcif.write_dsp(card, 0, &word, 0x2800, 1);
            written = true;
        });
        // Waiting inside the callback keeps the delivery open. If the library held a lock here
        // that write_dsp also needs, written would stay false and the expectation would fail after
        // 60 seconds instead of hanging for good.
        EXPECT_TRUE(test::Eventually([&] { return written.load(); }, std::chrono::seconds(60)));
    };
    Plug({sim::hw::DspCardTypeCode(1), 3, 48000, "Second"});
    // Joined after the delivery has ended, so even a writer that was held up by it can finish. The
    // join also has to come before the thread object is destroyed.
    if (writer.joinable()) writer.join();
    EXPECT_EQ(result.load(), 0u);
    EXPECT_EQ(first->Words(0x2800, 1), std::vector<uint32_t>{0x2000});
}

}  // namespace
