// The core-interface library qbcoreif3.dll on a machine with the driver and
// cards: the cards it finds and their states, event 1 inside the
// registration on the calling thread, removal (event 2, the record still
// valid afterwards), cards plugged while it runs, events 7 and 8, the
// driver's rate and clock-mode changes as events 3 and 4, and its results.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "clock/clock.h"
#include "control/card_model.h"
#include "control/dsp_device.h"
#include "control/process.h"
#include "machine_fixture.h"
#include "nt/driver/dispatch.h"
#include "qbcoreif3.h"
#include "shared/card_config.h"
#include "shared/card_control_wire.h"
#include "shared/card_init_code.h"
#include "support/qcif_events.h"
#include "support/qcif_library.h"
#include "support/test_support.h"
#include "windows.h"

namespace {

using test::DriverMachine;

using test::QcifName;
using Seen = test::QcifSeen;
using Client = test::QcifEvents;

// The library loaded into a process of the machine, reached by ordinal
// where the mixer engine reaches it so, by name otherwise.
class CoreInterfaceTest : public ::testing::Test {
protected:
    // The scope is constructed from the process pointer, so it can only be entered once
    // CreateProcess has returned. Members are already built when SetUp runs, so the simulated
    // machine stands before a process is made in it.
    void SetUp() override {
        process_ = sim::CreateProcess("nixorak4m.exe");
        scope_.emplace(process_);
    }
    // Order matters here: qcif_Done has to run while the module is still mapped, and both calls
    // happen inside the process scope, which is left before the process ends. A null module means
    // Load was not called or did not succeed, and then there is nothing to shut down. A test that
    // loads the library must leave it initialised, because done is called without a check.
    void TearDown() override {
        if (qcif.module) {
            qcif.done();
            FreeLibrary(qcif.module);
        }
        scope_.reset();
        sim::EndProcess(process_);
    }

    // Leaves the library initialised with no callback registered. The ASSERT macros return from
    // this function only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void Load() {
        qcif.Load("C:\\Windows\\SysWOW64\\qbcoreif3.dll");
        ASSERT_TRUE(qcif.module);
        ASSERT_TRUE(qcif.init && qcif.done && qcif.register_callback && qcif.unregister_callback && qcif.read_dsp &&
                    qcif.write_dsp && qcif.available && qcif.unavailable);
        // The pointers the helper resolved must equal the named exports, so one bound to the wrong
        // export fails here and not in some later call.
        EXPECT_EQ(reinterpret_cast<FARPROC>(qcif.init), GetProcAddress(qcif.module, "qcif_Init"));
        EXPECT_EQ(reinterpret_cast<FARPROC>(qcif.write_dsp), GetProcAddress(qcif.module, "qcif_WriteDspMem"));
        // GetProcAddress takes a pointer value this small as an ordinal, not as the address of a
        // name. Ordinal 7 must resolve to nothing.
        EXPECT_FALSE(GetProcAddress(qcif.module, reinterpret_cast<LPCSTR>(7)));
        uint32_t version = 0;
        ASSERT_EQ(qcif.init(&version), 0u);
        EXPECT_EQ(version, 0x03000800u);
    }
    // Registers the fixture's client as the callback's context; the same pair is needed to
    // unregister. Events are read without waiting, so whatever the registration delivers must be
    // recorded by the time it returns. With no events the loop passes, which is why the tests
    // check the count themselves.
    void Register() {
        const std::thread::id me = std::this_thread::get_id();
        ASSERT_EQ(qcif.register_callback(Client::Callback, &client, 0), 0u);
        for (const Seen& seen : client.Events()) EXPECT_EQ(seen.thread, me);
    }

    // A control-device call through the card's handle pair.
    static bool VersionThrough(const TCardIfc* card) {
        // The buffer starts as zeros, so a call that reports success without filling it still
        // gives false.
        uint8_t version[2] = {};
        // DeviceIoControl needs somewhere to put the byte count when no OVERLAPPED is passed, even
        // though the count is not used here.
        DWORD bytes = 0;
        return DeviceIoControl(QcifFileOf(card), IOCTL_CARD_GET_VERSION, nullptr, 0, version, 2, &bytes, nullptr) &&
               version[0] == 0x21 && version[1] == 0x04;
    }

    // Members are destroyed in reverse order, so the machine, declared first, outlives the client
    // and the library wrapper that work on it.
    DriverMachine m;
    Client client;
    test::QcifLibrary qcif;

private:
    PEPROCESS process_ = nullptr;
    // Optional because the process it needs exists only from SetUp on, and because TearDown must
    // be able to end it before the process.
    std::optional<sim::ProcessScope> scope_;
};

TEST_F(CoreInterfaceTest, EveryPresentCardArrivesInsideTheRegistrationOnTheCallingThread) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_NO_FATAL_FAILURE(Register());
    std::vector<Seen> added = client.Events(qcif_ev_CardAdded);
    ASSERT_EQ(added.size(), 2u);
    // Arrival order is not relied on. After sorting by CardId, index i serves as the card's id and
    // as the machine's card number in StateString, InitStage, StateKey and InstanceNumbered.
    std::sort(added.begin(), added.end(), [](const Seen& a, const Seen& b) { return a.card->CardId < b.card->CardId; });
    for (size_t i = 0; i < added.size(); ++i) {
        SCOPED_TRACE(i);
        const TCardIfc* card = added[i].card;
        EXPECT_EQ(card->CardId, int32_t(i));
        EXPECT_EQ(QcifName(card), m.StateString(i, "DisplayName"));
        EXPECT_EQ(std::string(added[i].info.Name), QcifName(card));
        EXPECT_EQ(card->InitInfo.State, uint32_t(qcif_cis_Active));
        EXPECT_EQ(card->InitInfo.StateMajor, 0);
        EXPECT_EQ(card->InitInfo.StateMinor, ic_Ok);
        EXPECT_EQ(card->InitInfo.Stage, int32_t(m.InitStage(i)));
        EXPECT_STREQ(card->InitInfo.StateMsg, "InitAndStartCardInstance: Ok.");
        // The event's info is a snapshot, so its whole InitInfo is compared bytewise with the live
        // record.
        EXPECT_EQ(std::memcmp(&added[i].info.InitInfo, &card->InitInfo, sizeof card->InitInfo), 0);
        // The product record the driver published, and the clock the card runs.
        const auto product = sim::RegGet(m.StateKey(i), "ProductInfo");
        // The size is checked first so that the memcmp below cannot read past the end of the
        // registry data.
        ASSERT_TRUE(product && product->data.size() == sizeof card->ProductInfo);
        EXPECT_EQ(std::memcmp(product->data.data(), &card->ProductInfo, sizeof card->ProductInfo), 0);
        CardInstance* instance = DriverMachine::InstanceNumbered(ULONG(i));
        ASSERT_TRUE(instance && instance->Card);
        EXPECT_EQ(card->ClockMode, uint32_t(_cm48));
        EXPECT_EQ(card->Samplerate, instance->Card->Clock.CurrentRate);
        EXPECT_EQ(added[i].info.Samplerate, card->Samplerate);
        // The handle pair lies below 4 GiB and holds an open control handle.
        ASSERT_NE(card->Ntfy, 0u);
        EXPECT_NE(QcifNtfyOf(card)->hNtfy, 0u);
        EXPECT_TRUE(VersionThrough(card));
    }
    EXPECT_NE(added[0].card, added[1].card);

    // A second registration of the same pair is refused and must not replay the cards: the total
    // stays at the two events of the first one.
    EXPECT_EQ(qcif.register_callback(Client::Callback, &client, 0), uint32_t(qcif_res_CallbackAlreadyRegistered));
    EXPECT_EQ(client.Events().size(), 2u);
    EXPECT_EQ(qcif.register_callback(nullptr, &client, 0), uint32_t(qcif_res_InvalidParameter));
    EXPECT_EQ(qcif.init(nullptr), uint32_t(qcif_res_InvalidParameter));
    uint32_t words[4] = {};
    EXPECT_NE(qcif.read_dsp(added[0].card, 0, 0, words, 4), 0u);  // no DSP devices yet
    EXPECT_NE(qcif.write_dsp(added[0].card, 0, words, 0, 4), 0u);
    // Unregistering frees the pair for a new registration. The client keeps its old events, so two
    // cards reported twice make four.
    qcif.unregister_callback(Client::Callback, &client);
    EXPECT_EQ(qcif.register_callback(Client::Callback, &client, 0), 0u);  // again: every card once more
    EXPECT_EQ(client.Events(qcif_ev_CardAdded).size(), 4u);
}

TEST_F(CoreInterfaceTest, RegistrationBeforeInitIsACommonError) {
    m.PlugAndStart();
    ASSERT_NO_FATAL_FAILURE(Load());
    // Load has already initialised the library, so it is shut down again to reach the
    // uninitialised state with the module still loaded.
    qcif.done();
    EXPECT_EQ(qcif.register_callback(Client::Callback, &client, 0), uint32_t(qcif_res_CommonError));
    uint32_t version = 0;
    EXPECT_EQ(qcif.init(&version), 0u);  // for TearDown's qcif_Done
}

TEST_F(CoreInterfaceTest, ARemovedCardIsReportedAndItsRecordOutlivesTheEvent) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_NO_FATAL_FAILURE(Register());
    const std::vector<Seen> added = client.Events(qcif_ev_CardAdded);
    ASSERT_EQ(added.size(), 2u);
    // The second arrival is taken as card 1 without sorting; the CardId check further down
    // confirms it.
    TCardIfc* second = added[1].card;
    // Copied into a string before the removal, so the later comparison does not read both sides
    // from the same record.
    const std::string name = QcifName(second);

    ASSERT_EQ(m.machine.RemoveCard(1), STATUS_SUCCESS);
    // Removal is reported from another thread, so the test has to wait for it. The size check that
    // follows turns a wait that ended too early into a failure.
    const std::vector<Seen> removed = client.WaitFor(qcif_ev_CardRemoved, 1);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].card, second);
    EXPECT_NE(removed[0].thread, std::this_thread::get_id());
    // A client that handles the event later still reads the record; its
    // handle is closed.
    EXPECT_EQ(QcifName(second), name);
    EXPECT_EQ(second->CardId, 1);
    // Only the removed card's handle is closed; the next line shows that the first card's handle
    // still works.
    EXPECT_EQ(QcifNtfyOf(second)->hFile, 0u);
    EXPECT_TRUE(VersionThrough(added[0].card));

    // Plugged again while the library runs: published once its start ended.
    ASSERT_EQ(m.machine.AddAndStartCard(1), STATUS_SUCCESS);
    // The count covers the whole test: two arrivals from the registration plus this one make
    // three.
    const std::vector<Seen> again = client.WaitFor(qcif_ev_CardAdded, 3);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[2].card->InitInfo.State, uint32_t(qcif_cis_Active));
    EXPECT_STREQ(again[2].card->InitInfo.StateMsg, "InitAndStartCardInstance: Ok.");
    EXPECT_TRUE(VersionThrough(again[2].card));
    EXPECT_EQ(client.Events(qcif_ev_CardRemoved).size(), 1u);
}

TEST_F(CoreInterfaceTest, AvailableAndUnavailableAnswerWithEvents7And8) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_NO_FATAL_FAILURE(Register());
    ASSERT_EQ(client.Events().size(), 1u);
    TCardIfc* card = client.Events()[0].card;
    // The state is written straight into the library's record, since the two calls take no state
    // of their own. Each event must then carry the value set just before its call: ActiveForUpdate
    // with event 8, Active with event 7.
    card->InitInfo.State = qcif_cis_ActiveForUpdate;
    qcif.unavailable(card);
    card->InitInfo.State = qcif_cis_Active;
    qcif.available(card);
    // Neither the foreign record nor the null pointer may add an event, so the expected total is
    // three: the arrival and the two answers.
    TCardIfc stranger{};
    qcif.available(&stranger);  // no record of the library's: nothing
    qcif.unavailable(nullptr);
    const std::vector<Seen> seen = client.Events();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].event, uint32_t(qcif_ev_CardUnavailable));
    EXPECT_EQ(seen[1].info.InitInfo.State, uint32_t(qcif_cis_ActiveForUpdate));
    EXPECT_EQ(seen[2].event, uint32_t(qcif_ev_CardAvailable));
    EXPECT_EQ(seen[2].info.InitInfo.State, uint32_t(qcif_cis_Active));
    // Every event came on the calling thread, which is why this test reads Events directly and
    // never waits.
    for (const Seen& s : seen) {
        EXPECT_EQ(s.card, card);
        EXPECT_EQ(s.thread, std::this_thread::get_id());
    }
}

TEST_F(CoreInterfaceTest, TheDriversRateAndClockModeChangesArriveAsEvents3And4) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_NO_FATAL_FAILURE(Register());
    ASSERT_EQ(client.Events().size(), 1u);
    TCardIfc* card = client.Events()[0].card;
    CardInstance* instance = DriverMachine::InstanceNumbered(0);
    ASSERT_TRUE(instance && instance->Card);
    LockDriverMutex(0);
    // One rate change is enough for both events: going to 96000 also moves the clock mode to
    // _cm96. The update runs between the two LockDriverMutex calls, and the waits start only after
    // the second.
    ClockDomainUpdate(instance->Card->Domain, ClockChangeRate, 96000);
    LockDriverMutex(1);
    const std::vector<Seen> rate = client.WaitFor(qcif_ev_SampleRateChanged, 1);
    const std::vector<Seen> mode = client.WaitFor(qcif_ev_ClockModeChanged, 1);
    ASSERT_EQ(rate.size(), 1u);
    ASSERT_EQ(mode.size(), 1u);
    EXPECT_EQ(rate[0].card, card);
    EXPECT_EQ(rate[0].info.Samplerate, 96000u);
    EXPECT_EQ(mode[0].info.ClockMode, uint32_t(_cm96));
    EXPECT_EQ(card->Samplerate, 96000u);
    EXPECT_EQ(card->ClockMode, uint32_t(_cm96));
    // The mode changes before the rate, as the driver reports them.
    const std::vector<Seen> all = client.Events();
    // Index 0 is the card's arrival, so the two changes sit at 1 and 2. Waiting for each kind
    // separately proves nothing about their order; this combined list does.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].event, uint32_t(qcif_ev_ClockModeChanged));
    EXPECT_EQ(all[2].event, uint32_t(qcif_ev_SampleRateChanged));
}

TEST_F(CoreInterfaceTest, CardsThatFailedToStartOrNeedFirmwareCarryTheDriversStates) {
    // Card 0 needs new firmware (an FPGA build the driver does not accept);
    // card 1 fails its start with hardware errors.
    ASSERT_EQ(m.PlugAndStart(test::CardWithRevision(0x0B)), STATUS_SUCCESS);
    // Plugging, adding and starting are separate calls here so that the fault can be set after the
    // add and before the start.
    const size_t failing = m.machine.PlugCard();
    ASSERT_EQ(m.machine.AddCard(failing), STATUS_SUCCESS);
    {
        // The scope confines the fault to this block, which lets the same card start properly near
        // the end of the test.
        sim::hw::CardFaultScope faults(m.machine.Card(failing));
        m.machine.Card(failing).SetFault(sim::hw::CardFault::kHardwareErrors);
        EXPECT_NE(m.machine.StartCard(failing), STATUS_SUCCESS);
    }
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_NO_FATAL_FAILURE(Register());
    std::vector<Seen> added = client.Events(qcif_ev_CardAdded);
    ASSERT_EQ(added.size(), 2u);

    struct Row {
        const char* label;
        uint32_t state;
        int32_t major;
        int32_t minor;
        const char* message;
        // Whether the record holds an open file handle. The card waiting for firmware has one and
        // must answer the version call; the failed card has none.
        bool handle;
    };
    const Row rows[] = {
        {"needs firmware", qcif_cis_ActiveForUpdate, 0, ic_FirmwareUpdate,
         "InitAndStartCardInstance Warning: Invalid FPGA Version.", true},
        {"failed to start", qcif_cis_Failed, int32_t(0xC0000001), ic_PciBusErrors, "InitAudio: StartCard FAILED.",
         false},
    };
    // The index is the machine's card number, used to look up the driver's init stage. It is not
    // the position in the list of arrivals.
    auto check = [&](const Row& row, const TCardIfc* card, size_t index) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(card->InitInfo.State, row.state);
        EXPECT_EQ(card->InitInfo.StateMajor, row.major);
        EXPECT_EQ(card->InitInfo.StateMinor, row.minor);
        EXPECT_STREQ(card->InitInfo.StateMsg, row.message);
        EXPECT_EQ(card->InitInfo.Stage, int32_t(m.InitStage(index)));
        EXPECT_EQ(QcifFileOf(card) != nullptr, row.handle);
        if (row.handle) {
            EXPECT_TRUE(VersionThrough(card));
        }
    };
    // The cards are told apart by state, not by arrival order. If the failed card came first,
    // firmware is 1 and the failed card is found at 1 - 1 = 0.
    const size_t firmware = added[0].card->InitInfo.State == qcif_cis_ActiveForUpdate ? 0 : 1;
    check(rows[0], added[firmware].card, 0);
    check(rows[1], added[1 - firmware].card, failing);

    // A card that fails while the library runs is reported as it fails.
    const size_t later = m.machine.PlugCard();
    ASSERT_EQ(m.machine.AddCard(later), STATUS_SUCCESS);
    {
        sim::hw::CardFaultScope faults(m.machine.Card(later));
        m.machine.Card(later).SetFault(sim::hw::CardFault::kHardwareErrors);
        EXPECT_NE(m.machine.StartCard(later), STATUS_SUCCESS);
    }
    // Two arrivals came from the registration, so the card that has just failed is the third.
    added = client.WaitFor(qcif_ev_CardAdded, 3);
    ASSERT_EQ(added.size(), 3u);
    check(rows[1], added[2].card, later);
    EXPECT_TRUE(client.Events(qcif_ev_CardRemoved).empty());

    // The failed card, added again without its fault: the failed record
    // goes, the running card comes.
    TCardIfc* failed = added[1 - firmware].card;
    ASSERT_EQ(m.machine.AddAndStartCard(failing), STATUS_SUCCESS);
    const std::vector<Seen> removed = client.WaitFor(qcif_ev_CardRemoved, 1);
    // The restarted card arrives as a new, fourth event; the old failed record is not turned into
    // an active one.
    added = client.WaitFor(qcif_ev_CardAdded, 4);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].card, failed);
    EXPECT_EQ(failed->InitInfo.State, uint32_t(qcif_cis_Failed));  // still readable
    ASSERT_EQ(added.size(), 4u);
    EXPECT_EQ(added[3].card->InitInfo.State, uint32_t(qcif_cis_Active));
    EXPECT_TRUE(VersionThrough(added[3].card));
}

// A DSP device of another card model comes from the device source beside
// the cards: both arrive, and only the DSP device has DSP memory.
TEST_F(CoreInterfaceTest, ADspDeviceArrivesBesideTheCardsAndOnlyItHasDspMemory) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    // The test keeps its own share of the device, because it reads the device's memory back and
    // unplugs it later.
    const auto device = std::make_shared<sim::hw::DspDevice>(
        sim::hw::DspDeviceParameters{sim::hw::DspCardTypeCode(0), _cm96, 96000, "DSP beside"});
    ASSERT_TRUE(sim::hw::PlugDspDevice(device));
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_NO_FATAL_FAILURE(Register());
    const std::vector<Seen> added = client.Events(qcif_ev_CardAdded);
    ASSERT_EQ(added.size(), 2u);
    // Either source may report first, so the name decides which record is the DSP device and which
    // is the card.
    const bool dsp_first = QcifName(added[0].card) == "DSP beside";
    TCardIfc* dsp = added[dsp_first ? 0 : 1].card;
    TCardIfc* k4 = added[dsp_first ? 1 : 0].card;
    EXPECT_EQ(dsp->ProductInfo.PID, sim::hw::DspCardTypeCode(0));
    EXPECT_EQ(dsp->ClockMode, uint32_t(_cm96));
    EXPECT_TRUE(VersionThrough(k4));
    uint32_t word = 0x2000;
    EXPECT_EQ(qcif.write_dsp(dsp, 0, &word, 0x2800, 1), 0u);
    EXPECT_EQ(qcif.write_dsp(k4, 0, &word, 0x2800, 1), uint32_t(qcif_res_CommonError));
    // Reading the word from the device itself shows that the successful write reached its memory
    // at 0x2800, and that the refused write to the card left it alone.
    EXPECT_EQ(device->Words(0x2800, 1), std::vector<uint32_t>{0x2000});
    EXPECT_TRUE(sim::hw::UnplugDspDevice(device));
    // No wait is used, so the removal event must already be recorded when UnplugDspDevice returns.
    ASSERT_EQ(client.Events(qcif_ev_CardRemoved).size(), 1u);
    EXPECT_EQ(client.Events(qcif_ev_CardRemoved)[0].card, dsp);
}

}  // namespace
