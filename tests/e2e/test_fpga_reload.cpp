// An FPGA reload against the card model: a new image in the flash is the
// card's FPGA after the reload, and the card starts again.
#include <gtest/gtest.h>

#include "card.h"
#include "card_life.h"
#include "control/card_model.h"
#include "machine_fixture.h"
#include "pci_config.h"
#include "shared/card_init_code.h"

namespace {

using test::DriverMachine;

constexpr size_t kImageBytes = 4096;

// CardReload under the driver mutex, as the card-property request runs it.
LONG ReloadUnderDriverMutex(CardObject* card) {
    LockDriverMutex(0);
    const LONG code = CardReload(card);
    LockDriverMutex(1);
    return code;
}

TEST(FpgaReload, TheFlashImageIsTheCardsFpgaAfterTheReloadAndTheCardRestarts) {
    struct Row {
        const char* label;
        uint8_t image_revision;
        LONG code;
        const char* message;
    };
    const Row rows[] = {
        {"same revision", 0x09, ic_Ok, "InitAndStartCardInstance: Ok."},
        {"a revision the driver does not know", 0x0B, ic_FirmwareUpdate,
         "InitAndStartCardInstance Warning: Invalid FPGA Version."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        DriverMachine m;
        sim::hw::CardModelParameters parameters;
        parameters.fpga_reload_ns = 100'000'000;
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
