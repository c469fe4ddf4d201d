// The co-installer through a whole life of the package on a machine: the
// package installed, two cards set up (each run starting the real panel,
// which closes the one before it), the running panel closed when a card is
// disabled, enabled and removed, one card removed (the other still working
// after a restart, which ends the panel), then the last card; the registry
// and the C: drive compared with the machine before the package.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "coinst.h"
#include "coinstaller/removal_fixture.h"
#include "control/desktop.h"
#include "control/message_boxes.h"
#include "control/process.h"
#include "control/programs.h"
#include "control/tray.h"
#include "machine_fixture.h"
#include "product_windows.h"
#include "text.h"

extern "C" DWORD CALLBACK CoDeviceInstall(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                          PSP_DEVINFO_DATA DeviceInfoData, PCOINSTALLER_CONTEXT_DATA Context);

namespace {

// The registry's keys as exported, each with its value lines.
using Sections = std::map<std::string, std::vector<std::string>>;
Sections SectionsOf(const std::string& reg_text) {
    Sections sections;
    std::istringstream lines(reg_text);
    std::string current;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.front() == '[') {
            current = line;
            sections[current];
        } else if (!line.empty() && !current.empty()) {
            sections[current].push_back(line);
        }
    }
    return sections;
}

bool Names(const std::string& section, std::string part) {
    std::string lower = section;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : part) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(part) != std::string::npos;
}

std::set<std::string> Difference(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> rest;
    for (const auto& item : a)
        if (!b.count(item)) rest.insert(item);
    return rest;
}

// The panel's process of a start through the shell.
uint32_t ProcessIdOf(const sim::ShellExecution& start) {
    return HandleToULong(PsGetProcessId(sim::ProgramProcess(start.program)));
}

// Waits until the panel of that start sits in the tray (its loop runs).
void WaitForPanelInTray(const sim::ShellExecution& start) {
    ASSERT_TRUE(start.program) << start.file << " did not start";
    const uint32_t process_id = ProcessIdOf(start);
    sim::WaitForDesktop([&] {
        for (const sim::TrayIconShown& icon : sim::TrayIcons())
            if (icon.process_id == process_id && icon.tip == "Settings for Nixora K4") return true;
        return false;
    });
}

size_t PanelTrayIcons() {
    size_t count = 0;
    for (const sim::TrayIconShown& icon : sim::TrayIcons()) count += icon.tip == "Settings for Nixora K4";
    return count;
}

class CoinstallerLife : public ::testing::Test {
protected:
    void SetUp() override {
        sim::ScriptMessageBoxes({});
        sim::ClearShellExecutions();
        // The co-installer's second between its rounds: until every product
        // window has handled what was posted to it (or has gone).
        coinst::SetStepSleep([](DWORD) {
            sim::WaitForDesktop([] {
                for (const sim::WindowShown& window : sim::DesktopWindows())
                    if (coinst::IsProductWindowTitle(coinst::WideOf(window.caption)) &&
                        !sim::ThreadIsIdle(window.thread_id))
                        return false;
                return true;
            });
        });
    }
    void TearDown() override {
        coinst::SetStepSleep(nullptr);
        coinst::SetupProcessFlags() = {};
        sim::ClearShellExecutions();
    }
};

TEST_F(CoinstallerLife, ThePackageComesAndGoesWithItsCards) {
    sim::Machine machine({.builtin_driver = DriverEntry, .builtin_coinstaller = CoDeviceInstall});
    // Quotas already high enough: setup asks for no restart.
    sim::RegSetDword(coinsttest::kQuotaKey, "GDIProcessHandleQuota", 20000);
    sim::RegSetDword(coinsttest::kQuotaKey, "UserProcessHandleQuota", 18000);
    const Sections before_registry = SectionsOf(sim::RegExportText());
    const std::set<std::string> before_files = coinsttest::DriveFiles(machine.CDrive());

    machine.InstallPackage();
    // A second card of the other identity at a revision the driver knows:
    // neither card needs firmware, so the panel asks nothing.
    sim::hw::CardModelParameters second_card;
    second_card.device_id = sim::hw::kCardPciDeviceIdB;
    second_card.revision = 0x06;
    const size_t first = machine.PlugCard();
    const size_t second = machine.PlugCard(second_card);

    // Each setup run ends with the panel started; a second panel closes the
    // first.
    EXPECT_EQ(machine.InstallDevice(first).error, 0u);
    ASSERT_EQ(sim::ShellExecutions().size(), 1u);
    ASSERT_NO_FATAL_FAILURE(WaitForPanelInTray(sim::ShellExecutions()[0]));
    EXPECT_EQ(machine.InstallDevice(second).error, 0u);
    EXPECT_EQ(machine.State(first), sim::PnpState::kStarted);
    EXPECT_EQ(machine.State(second), sim::PnpState::kStarted);
    auto started = sim::ShellExecutions();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1].verb, "open");
    EXPECT_EQ(started[1].file, "C:\\Windows\\SysWOW64\\nixorak4m.exe");
    EXPECT_EQ(started[1].directory, "C:\\Windows\\SysWOW64\\");
    EXPECT_EQ(started[1].parameters, "");
    EXPECT_EQ(started[1].show, SW_SHOW);
    EXPECT_EQ(sim::WaitProgram(started[0].program), 0);
    ASSERT_NO_FATAL_FAILURE(WaitForPanelInTray(started[1]));
    EXPECT_EQ(PanelTrayIcons(), 1u);

    // Each state change closes the running panel (and starts a new one).
    struct Change {
        const char* label;
        DWORD state_change;
    };
    for (const Change& change : {Change{"disable", DICS_DISABLE}, Change{"enable", DICS_ENABLE}}) {
        SCOPED_TRACE(change.label);
        const sim::ShellExecution running = sim::ShellExecutions().back();
        EXPECT_EQ(machine.ChangeDeviceState(second, change.state_change).error, 0u);
        EXPECT_EQ(sim::WaitProgram(running.program), 0);
        started = sim::ShellExecutions();
        ASSERT_NE(started.back().program, running.program);
        ASSERT_NO_FATAL_FAILURE(WaitForPanelInTray(started.back()));
    }
    EXPECT_EQ(machine.State(second), sim::PnpState::kStarted);

    // TwoCardsRemovingOneLeavesTheOtherWorkingAfterARestart
    const sim::ShellExecution running = sim::ShellExecutions().back();
    EXPECT_EQ(machine.RemoveDevice(second).error, 0u);
    EXPECT_EQ(sim::WaitProgram(running.program), 0);
    EXPECT_TRUE(sim::RegKeyExists(sim::Machine::kServiceKey));
    EXPECT_TRUE(std::filesystem::exists(machine.CDrive() / "Windows/System32/nxk4ci.dll"));
    EXPECT_TRUE(sim::RegKeyExists("HKLM\\SOFTWARE\\Wow6432Node\\ASIO\\ASIO Nixora K4"));
    // The panel started after the removal runs with the card that remains
    // until the restart ends the session.
    const sim::ShellExecution after_removal = sim::ShellExecutions().back();
    ASSERT_NO_FATAL_FAILURE(WaitForPanelInTray(after_removal));
    machine.Restart();
    EXPECT_EQ(sim::WaitProgram(after_removal.program), 0);  // ended with the session
    EXPECT_EQ(PanelTrayIcons(), 0u);
    EXPECT_EQ(machine.State(first), sim::PnpState::kStarted);
    EXPECT_NE(machine.State(second), sim::PnpState::kStarted);

    // The last card takes the package with it, its panel program too: the
    // shell finds nothing to start after the removal.
    EXPECT_EQ(machine.RemoveDevice(first).error, 0u);
    ASSERT_FALSE(sim::ShellExecutions().empty());
    EXPECT_FALSE(sim::ShellExecutions().back().program);
    EXPECT_TRUE(sim::MessageBoxesShown().empty());
    const Sections after_registry = SectionsOf(sim::RegExportText());
    const std::set<std::string> after_files = coinsttest::DriveFiles(machine.CDrive());
    for (const auto& [section, values] : before_registry) {
        SCOPED_TRACE(section);
        const auto after = after_registry.find(section);
        // Gone: the driver's service key and the COM registration that the
        // machine's boot installed with the driver.
        if (Names(section, "services\\nixorak4") || Names(section, "{BD10595A-ED63-4ee4-AF76-9C567C1DA484}")) {
            EXPECT_EQ(after, after_registry.end());
            continue;
        }
        ASSERT_NE(after, after_registry.end());
        EXPECT_EQ(after->second, values);
    }
    for (const auto& [section, values] : after_registry) {
        if (before_registry.count(section)) continue;
        SCOPED_TRACE(section);
        // New and kept: what Windows keeps of its own (the device keys and
        // the control interfaces of removed devices, the legacy driver
        // entries it had), keys the package's keys lay under (left empty).
        if (Names(section, test::kControlInterfaceClass) || Names(section, "\\Enum\\PCI]") ||
            Names(section, "Drivers32]") || Names(section, "drivers.desc]"))
            continue;
        EXPECT_EQ(values, std::vector<std::string>{});
    }
    // Windows' own legacy driver entries stay; the package's go.
    EXPECT_FALSE(sim::RegGet("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32", "wave1"));
    EXPECT_FALSE(sim::RegGet("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\drivers.desc", "nxk4usr.dll"));
    EXPECT_TRUE(sim::RegGet("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32", "wave"));
    // Gone: the panel program the machine's boot installed with the driver.
    EXPECT_EQ(Difference(before_files, after_files), std::set<std::string>{"Windows/SysWOW64/nixorak4m.exe"});
    // The ASIO driver's library stays, as setup installed it.
    for (const auto& file : Difference(after_files, before_files)) ADD_FAILURE() << "left: " << file;
}

}  // namespace
