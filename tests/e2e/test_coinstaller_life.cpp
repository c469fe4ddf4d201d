// The co-installer through a whole life of the package on a machine: two
// cards set up, the panel open while a card is disabled and enabled, one
// card removed (the other still working after a restart), then the last.
// Device setup's calls are made here in the order Windows makes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "coinst.h"
#include "coinstaller/panel_stand_in.h"
#include "coinstaller/removal_fixture.h"
#include "control/device_setup.h"
#include "control/message_boxes.h"
#include "control/process.h"
#include "machine_fixture.h"

extern "C" DWORD CALLBACK CoDeviceInstall(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                          PSP_DEVINFO_DATA DeviceInfoData, PCOINSTALLER_CONTEXT_DATA Context);

namespace {

using coinsttest::PanelStandIn;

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

// One device element in a set of its own, as device setup hands it to the
// co-installer; the set goes with the object.
class SetupRun {
public:
    explicit SetupRun(const std::u16string& instance)
        : set_(sim::CreateDeviceInfoSet()), element_(sim::AddDeviceInfoElement(set_, instance)) {}
    ~SetupRun() { sim::DestroyDeviceInfoSet(set_); }
    DWORD Call(DI_FUNCTION function) { return CoDeviceInstall(function, set_, &element_, nullptr); }
    DWORD PropertyChange(DWORD state_change) {
        sim::SetPropertyChangeParams(set_, element_, state_change);
        const DWORD result = Call(DIF_PROPERTYCHANGE);
        sim::SetClassInstallParams(set_, element_, nullptr, 0);
        return result;
    }

private:
    HDEVINFO set_;
    SP_DEVINFO_DATA element_;
};

class CoinstallerLife : public ::testing::Test {
protected:
    void SetUp() override {
        Boot();
        before_registry_ = SectionsOf(sim::RegExportText());
        before_files_ = coinsttest::DriveFiles(machine_->machine.CDrive());
        sim::ScriptMessageBoxes({});
        coinst::SetStepSleep([this](DWORD) {
            if (panel_) panel_->Settle();
        });
    }
    void TearDown() override {
        coinst::SetStepSleep(nullptr);
        coinst::SetupProcessFlags() = {};
        panel_.reset();
        EndSetupProcess();
        machine_.reset();
    }
    void Boot() {
        machine_.emplace(/*module=*/true);
        ASSERT_EQ(machine_->loaded, STATUS_SUCCESS);
        setup_process_ = sim::CreateProcess("drvinst.exe");
        scope_.emplace(setup_process_);
    }
    void EndSetupProcess() {
        scope_.reset();
        if (setup_process_) sim::EndProcess(setup_process_);
        setup_process_ = nullptr;
    }
    // The registry and the C: drive kept across a restart.
    void Restart() {
        const auto saved = std::filesystem::temp_directory_path() / ("nxk4_life_" + std::to_string(getpid()));
        std::filesystem::remove_all(saved);
        std::filesystem::create_directories(saved);
        ASSERT_TRUE(sim::RegSaveFile((saved / "registry.reg").string()));
        std::filesystem::copy(machine_->machine.CDrive(), saved / "C", std::filesystem::copy_options::recursive);
        EndSetupProcess();
        machine_.reset();
        Boot();
        ASSERT_TRUE(sim::RegLoadFile((saved / "registry.reg").string()));
        // What the new boot installed (the loaded driver's file) stays as it is.
        std::filesystem::copy(saved / "C", machine_->machine.CDrive(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing);
        std::filesystem::remove_all(saved);
    }
    // Plugs a card and sets it up: install (the card starts), interfaces,
    // finish install, and the private data destroyed with the set.
    std::u16string PlugAndSetUp(uint16_t device_id) {
        sim::hw::CardModelParameters parameters;
        parameters.device_id = device_id;
        const size_t card = machine_->machine.PlugCard(parameters);
        const std::u16string instance = sim::PciInstancePath(machine_->machine.Slot(card));
        SetupRun run(instance);
        EXPECT_EQ(run.Call(DIF_INSTALLDEVICE), 0u);
        EXPECT_EQ(machine_->machine.AddAndStartCard(card), STATUS_SUCCESS);
        EXPECT_EQ(run.Call(DIF_INSTALLINTERFACES), 0u);
        EXPECT_EQ(run.Call(DIF_NEWDEVICEWIZARD_FINISHINSTALL), 0u);
        EXPECT_EQ(run.Call(DIF_DESTROYPRIVATEDATA), 0u);
        return instance;
    }
    void Remove(size_t card, const std::u16string& instance) {
        SetupRun run(instance);
        EXPECT_EQ(run.Call(DIF_REMOVE), 0u);
        EXPECT_EQ(machine_->machine.RemoveCard(card), STATUS_SUCCESS);
        machine_->machine.UnplugCard(card);
        EXPECT_EQ(run.Call(DIF_DESTROYPRIVATEDATA), 0u);
    }

    std::optional<test::DriverMachine> machine_;
    PEPROCESS setup_process_ = nullptr;
    std::optional<sim::ProcessScope> scope_;
    std::unique_ptr<PanelStandIn> panel_;
    Sections before_registry_;
    std::set<std::string> before_files_;
};

TEST_F(CoinstallerLife, ThePackageComesAndGoesWithItsCards) {
    // Installing the package: what setup outside the package writes.
    // TODO: the machine's installation of the package once device setup
    // in the machine carries it.
    coinsttest::PackageEntries();
    for (const char* file : {"Windows/SysWOW64/nixorak4m.exe", "Windows/System32/nxk4ci.dll"})
        std::ofstream(machine_->machine.CDrive() / file) << "x";
    // Quotas already high enough: setup asks for no restart.
    sim::RegSetDword(coinsttest::kQuotaKey, "GDIProcessHandleQuota", 20000);
    sim::RegSetDword(coinsttest::kQuotaKey, "UserProcessHandleQuota", 18000);

    const std::u16string first = PlugAndSetUp(sim::hw::kCardPciDeviceIdA);
    const std::u16string second = PlugAndSetUp(sim::hw::kCardPciDeviceIdB);
    EXPECT_TRUE(coinst::SetupProcessFlags().quotas_sufficient);
    // TODO: start the real control panel here (and see it started by the
    // destroy-private-data step) once it is built.
    panel_ = std::make_unique<PanelStandIn>();

    // Disabling and enabling a card closes the panel's windows first.
    {
        SetupRun run(second);
        EXPECT_EQ(run.PropertyChange(DICS_DISABLE), 0u);
        EXPECT_FALSE(panel_->Open());
        ASSERT_EQ(machine_->machine.StopCard(1), STATUS_SUCCESS);
        panel_ = std::make_unique<PanelStandIn>();
        EXPECT_EQ(run.PropertyChange(DICS_ENABLE), 0u);
        EXPECT_FALSE(panel_->Open());
        ASSERT_EQ(machine_->machine.StartCard(1), STATUS_SUCCESS);
    }
    panel_.reset();

    // The second card goes; the first keeps the package.
    Remove(1, second);
    EXPECT_TRUE(sim::RegKeyExists(std::string(sim::Machine::kParametersKey) + "\\card0"));
    EXPECT_TRUE(std::filesystem::exists(machine_->machine.CDrive() / "Windows/System32/nxk4ci.dll"));

    // TwoCardsRemovingOneLeavesTheOtherWorkingAfterARestart
    Restart();
    const size_t card = machine_->machine.PlugCard();
    ASSERT_EQ(sim::PciInstancePath(machine_->machine.Slot(card)), first);
    EXPECT_EQ(machine_->machine.AddAndStartCard(card), STATUS_SUCCESS);
    EXPECT_EQ(machine_->InitMajor(card), 0);

    // The last card takes the package with it.
    Remove(card, first);
    EXPECT_TRUE(sim::MessageBoxesShown().empty());
    const auto after_registry = SectionsOf(sim::RegExportText());
    const auto after_files = coinsttest::DriveFiles(machine_->machine.CDrive());
    constexpr char kClassId[] = "{BD10595A-ED63-4ee4-AF76-9C567C1DA484}";
    for (const auto& [section, values] : before_registry_) {
        SCOPED_TRACE(section);
        const auto after = after_registry.find(section);
        // Gone: the driver's service key and the COM registration as the
        // machine installed them.
        if (Names(section, "services\\nixorak4") || Names(section, kClassId)) {
            EXPECT_EQ(after, after_registry.end());
            continue;
        }
        // Kept as they were: everything else the machine had, the ASIO
        // driver's own entries among them; the quotas the co-installer
        // checked are kept too.
        ASSERT_NE(after, after_registry.end());
        if (!Names(section, "CurrentVersion\\Windows]")) {
            EXPECT_EQ(after->second, values);
        }
    }
    for (const auto& [section, values] : after_registry) {
        if (before_registry_.count(section)) continue;
        SCOPED_TRACE(section);
        // New and kept: the keys the package's keys lay under (empty), the
        // quota values, and Windows' own keys of the removed cards' control
        // interfaces (the package leaves those to Windows).
        if (Names(section, test::kControlInterfaceClass)) continue;
        if (Names(section, "CurrentVersion\\Windows]")) {
            EXPECT_EQ(values, (std::vector<std::string>{"\"GDIProcessHandleQuota\"=dword:00004e20",
                                                        "\"UserProcessHandleQuota\"=dword:00004650"}));
            continue;
        }
        EXPECT_EQ(values, std::vector<std::string>{});
    }
    EXPECT_EQ(Difference(before_files_, after_files), std::set<std::string>{"Windows/System32/drivers/nixorak4.SYS"});
    EXPECT_EQ(Difference(after_files, before_files_), std::set<std::string>{});
}

}  // namespace
