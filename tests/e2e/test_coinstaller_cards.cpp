// The co-installer's view of which cards of the package are on the
// machine: the card control interfaces of the cards the driver added.
#include <gtest/gtest.h>

#include <algorithm>

#include "card_presence.h"
#include "machine_fixture.h"
#include "text.h"

namespace {

TEST(CoinstallerCards, ACardRemainsWhileAnotherOfEitherIdentityIsOnTheMachine) {
    test::DriverMachine m;
    ASSERT_EQ(m.loaded, STATUS_SUCCESS);
    sim::hw::CardModelParameters second;
    second.device_id = sim::hw::kCardPciDeviceIdB;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(second), STATUS_SUCCESS);
    const std::u16string first_card = sim::PciInstancePath(m.machine.Slot(0));
    const std::u16string second_card = sim::PciInstancePath(m.machine.Slot(1));

    auto instances = coinst::CardInstancesOnMachine();
    std::sort(instances.begin(), instances.end());
    auto expected = std::vector<std::u16string>{coinst::Upper(first_card), coinst::Upper(second_card)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(instances, expected);
    EXPECT_TRUE(coinst::OtherCardsRemain(first_card));
    EXPECT_TRUE(coinst::OtherCardsRemain(u""));  // the card being removed is one of two

    // A stopped card is still on the machine.
    ASSERT_EQ(m.machine.StopCard(1), STATUS_SUCCESS);
    EXPECT_TRUE(coinst::OtherCardsRemain(first_card));

    m.machine.UnplugCard(1);
    EXPECT_FALSE(coinst::OtherCardsRemain(first_card));
    EXPECT_FALSE(coinst::OtherCardsRemain(u""));
    EXPECT_TRUE(coinst::OtherCardsRemain(second_card));  // the first card is still there
}

}  // namespace
