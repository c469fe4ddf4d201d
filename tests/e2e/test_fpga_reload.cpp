// An FPGA reload against the card model: a new image in the flash is the
// card's FPGA after the reload, and the card starts again; a card whose
// restart failed is stopped before it goes; no reload while a firmware
// upload is under way; the re-init waits for unlocked requests in flight.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "card/card.h"
#include "card/card_life.h"
#include "card/pci_config.h"
#include "control/card_model.h"
#include "flash/flash.h"
#include "flash/fw_upload.h"
#include "machine_fixture.h"
#include "nt/driver/timer.h"
#include "os/list.h"
#include "property/ioctl_table.h"
#include "property/property.h"
#include "shared/card_control_wire.h"
#include "shared/card_init_code.h"
#include "shared/card_property_wire.h"
#include "support/test_support.h"

namespace {

using test::DriverMachine;
using test::ReloadUnderDriverMutex;

constexpr size_t kImageBytes = 4096;

// A set property without payload (70, 82, 83) as the control device runs it;
// answers the reply's result.
LONG SetPropertyUnderDriverMutex(CardObject* card, LONG id) {
    uint8_t reply[8] = {};
    ULONG reply_length = 0, handled = 0;
    LockDriverMutex(0);
    CardPropertyHandler(card, IOCTL_CARD_SET_PROPERTY, &id, sizeof id, reply, sizeof reply, &reply_length, &handled);
    LockDriverMutex(1);
    CardProperty::ReplyHeader header;
    std::memcpy(&header, reply, sizeof header);
    return header.Result;
}

// The cards the periodic timer's list holds.
std::vector<CardObject*> TimerListCards() {
    std::vector<CardObject*> cards;
    for (PVOID data = ListFirst(g_DriverGlobals->TimerList); data; data = ListNext(g_DriverGlobals->TimerList, data))
        cards.push_back(static_cast<TimerListItem*>(data)->Card);
    return cards;
}

// A reload whose FPGA is the flash's image: the card model needs one.
sim::hw::CardModelParameters QuickReloadCard() {
    sim::hw::CardModelParameters parameters;
    parameters.fpga_reload_ns = 100'000'000;
    return parameters;
}

TEST(FpgaReload, TheFlashImageIsTheCardsFpgaAfterTheReloadAndTheCardRestarts) {
    struct Row {
        const char* label;
        uint8_t start_revision;  // the FPGA the card starts with
        uint8_t image_revision;
        LONG code;
        const char* message;
    };
    const Row rows[] = {
        {"same revision", 0x09, 0x09, ic_Ok, "InitAndStartCardInstance: Ok."},
        {"a revision the driver does not know", 0x09, 0x0B, ic_FirmwareUpdate,
         "InitAndStartCardInstance Warning: Invalid FPGA Version."},
        // The panel's way out of the warning: new firmware, then a reload.
        {"from a revision the driver does not know", 0x0B, 0x09, ic_Ok, "InitAndStartCardInstance: Ok."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        DriverMachine m;
        sim::hw::CardModelParameters parameters = QuickReloadCard();
        parameters.revision = row.start_revision;
        ASSERT_EQ(m.PlugAndStart(parameters), STATUS_SUCCESS);
        sim::hw::CardModel& model = m.machine.Card(0);
        model.WriteFlash(0, sim::hw::MakeFpgaImage(0x0207, row.image_revision, kImageBytes));
        CardInstance* instance = DriverMachine::InstanceNumbered(0);
        ASSERT_TRUE(instance && instance->Card);
        EXPECT_EQ(instance->Card->ProductInfo->BID, 0x0105u);

        EXPECT_EQ(ReloadUnderDriverMutex(instance->Card), row.code);
        ASSERT_TRUE(instance->Card);
        EXPECT_EQ(model.RegisterWindow().Read32(4 * 63), 0x0207u);
        EXPECT_EQ(instance->Card->ProductInfo->BID, 0x0207u);
        EXPECT_EQ(m.StateString(0, "InitMsg"), row.message);
        EXPECT_EQ(m.InitMinor(0), row.code);
        EXPECT_EQ(bool(instance->Card->Started), row.code == ic_Ok);
        EXPECT_EQ(instance->Interrupt != nullptr, row.code == ic_Ok);
        EXPECT_EQ(ULONG(g_CardObjectCount), 1u);
        // The card is reachable again at its old addresses.
        EXPECT_NE(model.RegisterWindow().Read32(4 * 61), 0xFFFFFFFFu);
    }
}

// A restart that fails its interrupt check leaves the card in the timer list
// with its interrupt connected: the next reload must stop it before it
// frees it, or the periodic timer serves a freed card.
TEST(FpgaReload, ACardWhoseRestartFailedIsStoppedBeforeItIsFreed) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(QuickReloadCard()), STATUS_SUCCESS);
    sim::hw::CardModel& model = m.machine.Card(0);
    model.WriteFlash(0, sim::hw::MakeFpgaImage(0x0105, 0x09, kImageBytes));
    CardInstance* instance = DriverMachine::InstanceNumbered(0);
    ASSERT_TRUE(instance && instance->Card);
    {
        sim::hw::CardFaultScope faults(model);
        model.SetFault(sim::hw::CardFault::kLostInterrupts);
        for (int reload = 0; reload < 2; ++reload) {
            SCOPED_TRACE(reload == 0 ? "the reload whose restart fails" : "a reload of the card that failed");
            EXPECT_EQ(ReloadUnderDriverMutex(instance->Card), ic_DmaNotReady);
            ASSERT_TRUE(instance->Card);
            EXPECT_EQ(instance->Card->InitCode, ic_DmaNotReady);
            // The failed start joined the list and connected its interrupt.
            EXPECT_EQ(TimerListCards(), std::vector<CardObject*>{instance->Card}) << "a freed card is in the list";
            EXPECT_NE(instance->Interrupt, nullptr);
        }
    }
    EXPECT_EQ(ReloadUnderDriverMutex(instance->Card), ic_Ok);
    EXPECT_EQ(TimerListCards(), std::vector<CardObject*>{instance->Card});
    EXPECT_EQ(instance->Card->Irq.TimerHolds, 0);
    EXPECT_EQ(ULONG(g_CardObjectCount), 1u);
}

// Reload, reset and re-init while an upload's records come or its job
// writes the flash would load the FPGA from half an image.
TEST(FpgaReload, IsRefusedWhileAFirmwareUploadIsUnderWay) {
    struct Row {
        const char* label;
        ULONG state;
    };
    const Row rows[] = {
        {"started", 2},
        {"receiving", 3},
        {"erasing", FwUpldErasing},
        {"writing", FwUpldWriting},
        {"verifying", FwUpldVerifying},
    };
    const LONG properties[] = {pid_Card_Reload, pid_Fpga_Reset, pid_Fpga_ReInit};
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(QuickReloadCard()), STATUS_SUCCESS);
    sim::hw::CardModel& model = m.machine.Card(0);
    model.WriteFlash(0, sim::hw::MakeFpgaImage(0x0105, 0x09, kImageBytes));
    CardInstance* instance = DriverMachine::InstanceNumbered(0);
    ASSERT_TRUE(instance && instance->Card);
    // A reset before the upload: the re-init has a reset to finish.
    ASSERT_EQ(SetPropertyUnderDriverMutex(instance->Card, pid_Fpga_Reset), ic_Ok);
    const uint64_t reloads = model.Statistics().fpga_reloads;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const ULONG format = 2;
        ASSERT_EQ(FwUpld_Start(instance->Card, CardFlashType, CardFlashSlave, reinterpret_cast<const UCHAR*>(&format),
                               sizeof format),
                  0u);
        const UCHAR data[16] = {};
        if (row.state != 2) {
            ASSERT_EQ(FwUpld_Data(data, sizeof data), 0u);
        }
        g_FwUpldState.State = row.state;  // as the job leaves it while its stages run
        for (LONG id : properties) {
            SCOPED_TRACE(id);
            EXPECT_EQ(SetPropertyUnderDriverMutex(instance->Card, id), ic_InUse);
        }
        EXPECT_EQ(model.Statistics().fpga_reloads, reloads) << "the FPGA was reloaded";
        ASSERT_TRUE(instance->Card);
        FwUpldEnd();  // the image goes; no hold was taken
        FwUpldReset();
    }
    // Once the upload is over, the re-init goes ahead.
    EXPECT_EQ(SetPropertyUnderDriverMutex(instance->Card, pid_Fpga_ReInit), ic_Ok);
    ASSERT_TRUE(instance->Card);
    EXPECT_TRUE(instance->Card->Started);
}

// The upload-state poll runs without the driver mutex and walks the card's
// handler entries: the re-init takes the card out of its instance and waits
// for such requests in flight before it frees the card.
TEST(FpgaReload, TheReInitWaitsForUnlockedRequestsInFlight) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(QuickReloadCard()), STATUS_SUCCESS);
    m.machine.Card(0).WriteFlash(0, sim::hw::MakeFpgaImage(0x0105, 0x09, kImageBytes));
    CardInstance* instance = DriverMachine::InstanceNumbered(0);
    ASSERT_TRUE(instance && instance->Card);
    CardObject* old_card = instance->Card;
    constexpr ULONG kUnlockedGet = IoctlFunctionIndex(IOCTL_CARD_GET_PROPERTY_UNLOCKED);
    IoctlHandlerEntry* const old_entry = g_IoctlHandlerTable->Lists[kUnlockedGet];
    ASSERT_TRUE(old_entry);

    InterlockedIncrement(&g_UnlockedRequests);  // a poll in flight
    LONG code = 0;
    std::thread reload([&] { code = ReloadUnderDriverMutex(old_card); });
    const bool detached = test::Eventually([&] { return instance->Card == nullptr; }, std::chrono::seconds(60));
    EXPECT_TRUE(detached) << "the card stayed reachable through its instance";
    // The request in flight still finds the card and its handler entries.
    EXPECT_EQ(ULONG(g_CardObjectCount), 1u);
    EXPECT_EQ(g_IoctlHandlerTable->Lists[kUnlockedGet], old_entry)
        << "the card's handler entries went while a request was in flight";
    InterlockedDecrement(&g_UnlockedRequests);
    reload.join();
    EXPECT_EQ(code, ic_Ok);
    ASSERT_TRUE(instance->Card);
    EXPECT_TRUE(instance->Card->Started);
}

TEST(FpgaReload, IsRefusedWhileAnyCardHasAStreamOpen) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    CardInstance* first = DriverMachine::InstanceNumbered(0);
    CardInstance* second = DriverMachine::InstanceNumbered(1);
    second->Card->OpenStreams = 1;
    EXPECT_EQ(ReloadUnderDriverMutex(first->Card), ic_InUse);
    EXPECT_EQ(m.machine.Card(0).Statistics().fpga_reloads, 0u);
    second->Card->OpenStreams = 0;
}

}  // namespace
