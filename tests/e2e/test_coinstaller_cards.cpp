// The co-installer's view of which cards of the package remain installed
// on the machine, as Windows device setup leaves them.
#include <gtest/gtest.h>

#include <algorithm>

#include "card_presence.h"
#include "control/process.h"
#include "machine_fixture.h"
#include "text.h"

extern "C" DWORD CALLBACK CoDeviceInstall(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                          PSP_DEVINFO_DATA DeviceInfoData, PCOINSTALLER_CONTEXT_DATA Context);

namespace {

TEST(CoinstallerCards, ACardRemainsWhileAnotherOfEitherIdentityIsInstalled) {
    sim::Machine machine({.builtin_driver = DriverEntry, .builtin_coinstaller = CoDeviceInstall});
    // Quotas already high enough: setup asks for no restart.
    sim::RegSetDword("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows", "GDIProcessHandleQuota", 20000);
    sim::RegSetDword("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows", "UserProcessHandleQuota", 18000);
    machine.InstallPackage();
    sim::hw::CardModelParameters second;
    second.device_id = sim::hw::kCardPciDeviceIdB;
    const size_t a = machine.PlugCard();
    const size_t b = machine.PlugCard(second);
    ASSERT_EQ(machine.InstallDevice(a).error, 0u);
    ASSERT_EQ(machine.InstallDevice(b).error, 0u);
    const std::u16string first_card = sim::PciInstancePath(machine.Slot(a));
    const std::u16string second_card = sim::PciInstancePath(machine.Slot(b));

    // Asked from a process of its own, as the co-installer asks.
    const PEPROCESS process = sim::CreateProcess("drvinst.exe");
    auto instances = [&] {
        sim::ProcessScope scope(process);
        return coinst::CardInstancesOnMachine();
    }();
    std::sort(instances.begin(), instances.end());
    auto expected = std::vector<std::u16string>{coinst::Upper(first_card), coinst::Upper(second_card)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(instances, expected);
    auto remain = [&](const std::u16string& removed) {
        sim::ProcessScope scope(process);
        return coinst::OtherCardsRemain(removed);
    };
    EXPECT_TRUE(remain(first_card));
    EXPECT_TRUE(remain(u""));  // the card being removed is one of two

    // A disabled card is still installed.
    ASSERT_EQ(machine.ChangeDeviceState(b, DICS_DISABLE).error, 0u);
    EXPECT_TRUE(remain(first_card));

    ASSERT_EQ(machine.RemoveDevice(b).error, 0u);
    EXPECT_FALSE(remain(first_card));
    EXPECT_FALSE(remain(u""));
    EXPECT_TRUE(remain(second_card));  // the first card is still there
    sim::EndProcess(process);
}

}  // namespace
