// The start's interrupt check against the card model: a card whose settings
// are valid starts however long its ring takes to complete a half.
#include <gtest/gtest.h>

#include <string>

#include "card/card.h"
#include "clock/clock.h"
#include "control/registry.h"
#include "machine_fixture.h"
#include "shared/card_init_code.h"

namespace {

using test::DriverMachine;

// The check counts the start marker and the first completed half; at a low
// internal rate a half of the largest ring takes longer than 500 ms.
TEST(InterruptCheck, ValidSettingsWhoseHalfRingTakesLongerThanHalfASecondStart) {
    struct Row {
        const char* label;
        uint32_t blocks;
        uint32_t rate;
    };
    const Row rows[] = {
        {"256 blocks at 44.1 kHz (a half of 46 ms)", 256, 44100},
        {"256 blocks at 8 kHz (a half of 256 ms)", 256, 8000},
        {"256 blocks at 3 kHz (a half of 683 ms)", 256, 3000},
        {"64 blocks at 2.4 kHz (a half of 213 ms)", 64, 2400},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        DriverMachine m;
        const std::string key = std::string(sim::Machine::kParametersKey) + "\\card0";
        // The 48 kHz clock mode runs the internal oscillator down to 2.4 kHz.
        sim::RegSetDword(key, "ClockMode", _cm48);
        sim::RegSetDword(key, "RestrictedRateMin", row.rate);
        sim::RegSetDword(key, "DefaultRate", row.rate);
        sim::RegSetDword(key, "DmaNumBlocks", row.blocks);
        EXPECT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
        EXPECT_EQ(m.InitMinor(0), ic_Ok) << m.StateString(0, "InitMsg");
        CardInstance* instance = DriverMachine::InstanceNumbered(0);
        ASSERT_TRUE(instance && instance->Card);
        EXPECT_EQ(instance->Card->Dma.BlockCount, row.blocks);
        EXPECT_EQ(instance->Card->ClockSources[ClockInternal]->CurrentRate, row.rate);
    }
}

}  // namespace
