// The co-installer's view of which cards of the package remain installed
// on the machine, as Windows device setup leaves them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "card_presence.h"
#include "control/process.h"
#include "machine_fixture.h"
#include "globdefs.h"
#include "text.h"

// Sets up two cards with different device ids on a simulated machine and checks what the
// co-installer makes of them when one is disabled or removed. The first test asks
// CardInstancesOnMachine and OtherCardsRemain from inside a separate process after each change.
// The second takes lists of registry keys with InterfaceKeysOf before a removal and compares them
// afterwards and again after a restart. In both, the quotas and the package must be in place
// before InstallDevice runs.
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
    // Both paths are taken while the cards are installed, since they are still needed as arguments
    // after the removal.
    const std::u16string first_card = sim::PciInstancePath(machine.Slot(a));
    const std::u16string second_card = sim::PciInstancePath(machine.Slot(b));

    // Asked from a process of its own, as the co-installer asks.
    const PEPROCESS process = sim::CreateProcess("drvinst.exe");
    // Called on the spot, so instances holds the list itself, and the process scope ends before
    // the checks go on.
    auto instances = [&] {
        sim::ProcessScope scope(process);
        return coinst::CardInstancesOnMachine();
    }();
    std::sort(instances.begin(), instances.end());
    // The co-installer's list is in upper case, so the expected paths are converted; both lists
    // are sorted because their order is not part of the check.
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
    // With b gone, the first card is the only one left and does not count as another card when it
    // is the one named; naming b still finds it.
    EXPECT_FALSE(remain(first_card));
    EXPECT_FALSE(remain(u""));
    EXPECT_TRUE(remain(second_card));  // the first card is still there
    sim::EndProcess(process);
}

// The registry keys (as exported) below the four device-interface classes
// the co-installer tidies that name a device instance.
std::vector<std::string> InterfaceKeysOf(const std::u16string& instance) {
    // An instance path of the form PCI\X\Y turns into #PCI#X#Y#, as interface key names carry it.
    // The closing # keeps a path from matching a longer one that merely begins with it.
    std::string part = "#" + coinst::Utf8Of(coinst::Upper(instance)) + "#";
    std::replace(part.begin(), part.end(), '\\', '#');
    std::vector<std::string> keys;
    std::istringstream lines(sim::RegExportText());
    for (std::string line; std::getline(lines, line);) {
        // Only key headers start with a bracket in the export; value lines are passed over, even
        // if they mention the instance.
        if (line.empty() || line.front() != '[') continue;
        // Both sides of each search are in upper case, so case does not matter, but the line is
        // returned as exported.
        const std::string upper = coinst::Utf8Of(coinst::Upper(coinst::WideOf(line)));
        bool in_class = false;
        for (const char16_t* class_key : coinst::DeviceClassKeys)
            if (upper.find(coinst::Utf8Of(coinst::Upper(class_key))) != std::string::npos) in_class = true;
        // Needs the class and the instance in the same header. Results keep the export's order,
        // which lets two lists be compared directly.
        if (in_class && upper.find(part) != std::string::npos) keys.push_back(line);
    }
    return keys;
}

TEST(CoinstallerCards, RemovingOneOfTwoCardsDeletesItsOwnKeysAndLeavesTheOtherWorking) {
    // CiWinVersion is a global that outlasts this test, so its value is kept for the end.
    const uint8_t at_start = coinst::CiWinVersion;
    for (const uint8_t version : {uint8_t(7), uint8_t(16)}) {
        SCOPED_TRACE(int(version));
        // Set before the machine exists, so that installation and removal both run under the same
        // version.
        coinst::CiWinVersion = version;
        sim::Machine machine({.builtin_driver = DriverEntry, .builtin_coinstaller = CoDeviceInstall});
        sim::RegSetDword("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows", "GDIProcessHandleQuota",
                         20000);
        sim::RegSetDword("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows", "UserProcessHandleQuota",
                         18000);
        machine.InstallPackage();
        sim::hw::CardModelParameters second;
        second.device_id = sim::hw::kCardPciDeviceIdB;
        second.revision = 0x06;  // a revision the driver knows: no firmware needed
        const size_t a = machine.PlugCard();
        const size_t b = machine.PlugCard(second);
        // Quiet setup: no panel is started, no box shown.
        ASSERT_EQ(machine.InstallDevice(a, {.quiet = true}).error, 0u);
        ASSERT_EQ(machine.InstallDevice(b, {.quiet = true}).error, 0u);
        const std::u16string kept = sim::PciInstancePath(machine.Slot(a));
        const std::u16string removed = sim::PciInstancePath(machine.Slot(b));
        const std::vector<std::string> kept_keys = InterfaceKeysOf(kept);
        // Two empty lists would satisfy the later comparisons without proving anything, so both
        // cards must have keys at this point.
        ASSERT_FALSE(kept_keys.empty());
        ASSERT_FALSE(InterfaceKeysOf(removed).empty());
        const std::string kept_enum = machine.EnumKey(a);

        ASSERT_EQ(machine.RemoveDevice(b, {.quiet = true}).error, 0u);
        const std::vector<std::string> left = InterfaceKeysOf(removed);
        // The message is evaluated only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(left.empty()) << left.size() << " keys left, the first " << left.front();
        EXPECT_FALSE(sim::RegKeyExists(machine.EnumKey(b)));
        EXPECT_EQ(InterfaceKeysOf(kept), kept_keys);
        EXPECT_TRUE(sim::RegKeyExists(kept_enum));
        // The package's own state stays for the card that remains.
        EXPECT_TRUE(sim::RegKeyExists(std::string(sim::Machine::kParametersKey) + "\\card0"));
        EXPECT_TRUE(std::filesystem::exists(machine.CDrive() / "Windows/System32/nxk4ci.dll"));
        EXPECT_TRUE(sim::RegKeyExists("HKLM\\SOFTWARE\\Wow6432Node\\ASIO\\ASIO Nixora K4"));

        machine.Restart();
        EXPECT_EQ(machine.State(a), sim::PnpState::kStarted);
        EXPECT_NE(machine.State(b), sim::PnpState::kStarted);
        // Repeated after the restart, as the keys of the remaining card have to survive the boot
        // unchanged too.
        EXPECT_EQ(InterfaceKeysOf(kept), kept_keys);
    }
    coinst::CiWinVersion = at_start;
}

}  // namespace
