// The driver on a simulated machine: driver entry, device addition and
// start through the PnP manager, the start's progress record, the ninth
// card, and unload.
#include <gtest/gtest.h>

#include "card/card.h"
#include "card/card_life.h"
#include "control/card_model.h"
#include "control/pnp.h"
#include "machine_fixture.h"
#include "nt/asio/asio_device.h"
#include "os/os.h"

namespace {

using test::DriverMachine;

// Test bodies here drive a simulated machine from outside and then compare what the driver left
// behind: registry values under a card's state key, its instance and card objects, and the pool.
// Most use DriverMachine, which has already tried to load the driver when the test first sees it,
// so they check its loaded result first. The parameter and allocation tests build the plain
// machine instead, because registry values and pool faults must be in place before LoadDriver
// runs. The globals of the driver under test are process-wide, so each pass makes a machine of its
// own.
constexpr NTSTATUS kUnsuccessful = NTSTATUS(0xC0000001);

TEST(DriverStart, EveryCardStartsWithItsNumberNameAndStereoBase) {
    for (size_t cards : {1u, 2u, 8u}) {
        SCOPED_TRACE(testing::Message() << cards << " cards");
        DriverMachine m;
        ASSERT_EQ(m.loaded, STATUS_SUCCESS);
        for (size_t i = 0; i < cards; ++i) ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS) << "card " << i;
        // The count is compared before the per-card loop, so a card that started without being
        // counted shows up apart from any wrong field of a single card.
        EXPECT_EQ(ULONG(g_CardObjectCount), cards);
        for (size_t i = 0; i < cards; ++i) {
            SCOPED_TRACE(testing::Message() << "card " << i);
            EXPECT_EQ(m.StateString(i, "DisplayName"), "Nixora K4");
            auto product = sim::RegGet(m.StateKey(i), "ProductInfo");
            ASSERT_TRUE(product);
            EXPECT_EQ(product->type, uint32_t(REG_BINARY));
            // A fatal check, because the next lines read the first four bytes of the data and must
            // not run on a shorter value.
            ASSERT_EQ(product->data.size(), sizeof(PRODUCT_INFO));
            EXPECT_EQ(std::string(product->data.begin(), product->data.begin() + 4), "F1D1");  // 1D1F, last digit first
            EXPECT_EQ(m.InitStage(i), 10u);
            EXPECT_EQ(m.StateDword(i, "CardId"), i);
            EXPECT_EQ(m.InitMajor(i), 0);
            EXPECT_EQ(m.InitMinor(i), 1);
            EXPECT_EQ(m.StateString(i, "InitMsg"), "InitAndStartCardInstance: Ok.");
            CardInstance* instance = DriverMachine::InstanceNumbered(ULONG(i));
            ASSERT_TRUE(instance);
            EXPECT_EQ(instance->Header, m.Header(i));
            EXPECT_EQ(instance->State, ULONG(InstanceStarted));
            ASSERT_TRUE(instance->Card);
            EXPECT_TRUE(instance->Card->Started);
            // The product is formed before the division: with 64 channels per card, card 0 would
            // start at stereo pair 0, card 1 at 32 and card 2 at 64.
            EXPECT_EQ(instance->Card->StereoBase, ULONG(i) * instance->Card->Dma.ChannelCount / 2);
            EXPECT_TRUE(instance->Interrupt);
            EXPECT_EQ(instance->InTimerList, 1u);
            // Running, no longer starting.
            EXPECT_EQ(m.machine.Card(i).RegisterWindow().Read32(4 * 61) & 3, 1u);
        }
    }
}

TEST(DriverStart, NinthCardIsRefusedWhetherOrNotTheOthersStarted) {
    // The limit has to hold for added cards too, so the second pass leaves all eight unstarted
    // when the ninth arrives.
    for (bool start_first : {true, false}) {
        SCOPED_TRACE(start_first ? "eight started" : "eight added, none started");
        DriverMachine m;
        for (size_t i = 0; i < 8; ++i) {
            const size_t card = m.machine.PlugCard();
            ASSERT_EQ(start_first ? m.machine.AddAndStartCard(card) : m.machine.AddCard(card), STATUS_SUCCESS);
        }
        const size_t ninth = m.machine.PlugCard();
        EXPECT_EQ(m.machine.AddCard(ninth), kUnsuccessful);
        // The refused card's record stops at stage 1, where a completed start reaches 10, and the
        // major code repeats the status AddDevice returned.
        EXPECT_EQ(m.InitStage(ninth), 1u);
        EXPECT_EQ(m.InitMajor(ninth), kUnsuccessful);
        EXPECT_EQ(m.StateString(ninth, "InitMsg"), "AddDevice: Maximum number of cards reached.");
        EXPECT_EQ(m.machine.State(ninth), sim::PnpState::kEnumerated);
        if (!start_first) {
            // The refusal must not harm the cards already added: each of the eight can still be
            // started afterwards.
            for (size_t i = 0; i < 8; ++i) EXPECT_EQ(m.machine.StartCard(i), STATUS_SUCCESS) << "card " << i;
        }
        EXPECT_EQ(ULONG(g_CardObjectCount), 8u);
    }
}

TEST(DriverStart, ParametersAreReadAtDriverEntry) {
    struct Row {
        const char* label;
        // An empty optional means the value is not written at all, which is how a missing value is
        // told apart from an explicit 0.
        std::optional<uint32_t> min_mapping, interval;
        ULONG want_min_mapping, want_interval;
    };
    const Row rows[] = {
        {"defaults", std::nullopt, std::nullopt, 128, 500},
        {"both set", 4096, 2000, 4096, 2000},
        {"interval 0 is kept", std::nullopt, 0, 128, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The parameters are written between building the machine and loading the driver; once
        // driver entry has run, they would be too late for this test.
        sim::Machine machine(sim::MachineOptions{DriverEntry});
        if (row.min_mapping) sim::RegSetDword(sim::Machine::kParametersKey, "WDMA_MINMAPPINGSIZE", *row.min_mapping);
        if (row.interval) sim::RegSetDword(sim::Machine::kParametersKey, "IRQ_TIMERINTERVAL", *row.interval);
        ASSERT_EQ(machine.LoadDriver(), STATUS_SUCCESS);
        ASSERT_TRUE(g_DriverGlobals);
        EXPECT_EQ(g_DriverGlobals->MinMappingSize, row.want_min_mapping);
        EXPECT_EQ(g_DriverGlobals->TimerIntervalUs, row.want_interval);
        EXPECT_EQ(g_DriverGlobals->OsMajor, 10u);
        UNICODE_STRING& path = g_DriverGlobals->ParametersPath;
        // Length counts bytes, so half of it is the number of UTF-16 units; passing it keeps the
        // comparison from relying on a terminator.
        EXPECT_EQ(std::u16string(path.Buffer, path.Length / 2),
                  u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\nixorak4\\parameters");
    }
}

TEST(DriverStart, AFailingDriverEntryLeavesNothingAllocated) {
    struct Block {
        const char* name;
        ULONG tag;
    };
    const Block blocks[] = {{"driver block", sim::Tag("PDRV")},
                            {"timer list", sim::Tag("LST ")},
                            {"parameters path", sim::Tag("str4")},
                            {"handler table", sim::Tag("UNI1")}};
    for (const Block& failing : blocks) {
        SCOPED_TRACE(failing.name);
        sim::Machine machine(sim::MachineOptions{DriverEntry});
        sim::PoolFaultScope faults;
        // Only allocations with this tag fail, so each row stops driver entry at a different
        // allocation while the others can still succeed and need undoing.
        sim::PoolFailTag(failing.tag);
        EXPECT_EQ(machine.LoadDriver(), STATUS_NO_MEMORY);
        EXPECT_FALSE(g_DriverGlobals);
        // All four tags are checked in each row, whether their blocks were allocated before the
        // failure or never reached.
        for (const Block& block : blocks) EXPECT_EQ(sim::PoolOutstandingBlocks(block.tag), 0u) << block.name;
        EXPECT_EQ(sim::PoolOutstandingBlocks(sim::Tag("LSTI")), 0u);
    }
}

TEST(DriverStart, TheInstalledModuleLoadsStartsACardAndUnloadsClean) {
    DriverMachine m(/*module=*/true);
    ASSERT_EQ(m.loaded, STATUS_SUCCESS);
    EXPECT_FALSE(g_DriverGlobals);  // the module has a driver of its own
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    EXPECT_EQ(m.StateString(0, "InitMsg"), "InitAndStartCardInstance: Ok.");
    // The value is read while the card is present; the check after unload then shows that the
    // whole Devices key has gone, not merely that it was never made.
    EXPECT_EQ(sim::RegGetDword(std::string(sim::Machine::kParametersKey) + "\\Devices", "nixorak4Asio000"), 0xC216u);
    // The card goes first and the driver second, so the leak report covers both the removal and
    // the unload.
    ASSERT_EQ(m.machine.RemoveCard(0), STATUS_SUCCESS);
    ASSERT_EQ(m.machine.UnloadDriver(), STATUS_SUCCESS);
    EXPECT_FALSE(sim::RegKeyExists(std::string(sim::Machine::kParametersKey) + "\\Devices"));
    EXPECT_EQ(sim::PoolLeakReport(), "");
}

}  // namespace
