// Device setup of the simulated machine as a device co-installer sees it:
// a spy co-installer records the function codes of each setup action in
// order, with its pre- and post-processing passes, the installation
// parameters it is handed and the card's state at each call.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "control/registry.h"
#include "machine/machine.h"
#include "nt/driver/driver_globals.h"
#include "setupapi.h"

namespace {

// One record per call of the spy, in the pre or the post pass. Tests compare whole records through
// the defaulted equality and build them by position, so a field that is added or moved changes the
// meaning of those initialisers.
struct Call {
    DI_FUNCTION function;
    bool post;
    DWORD install_result;
    // True when the context carries the address of g_private_marker, which the spy stores when it
    // asks for post-processing.
    bool private_data_kept;
    sim::PnpState card_state;
    DWORD state_change;  // of a property change
    DWORD flags;         // the element's installation flags as handed in
    bool operator==(const Call&) const = default;
};

// What the spy does and saw; one machine at a time, so one spy.
struct Spy {
    std::map<DI_FUNCTION, DWORD> answers;  // pre-processing answers (default NO_ERROR)
    // Flags ORed into the element's parameters in the pre pass of the given function; functions
    // without an entry leave them untouched.
    std::map<DI_FUNCTION, DWORD> add_flags;
    sim::Machine* machine = nullptr;
    size_t card = 0;
    std::vector<Call> calls;
} g_spy;

// Only the address is used, as a recognisable private data pointer; the value is never read.
int g_private_marker = 0;

// Records the call first and only then applies flags and answers, so a record shows what was
// handed in and not what the spy changed. It works on g_spy because the callback receives no
// pointer to the fixture.
DWORD CALLBACK SpyCoInstaller(DI_FUNCTION function, HDEVINFO set, PSP_DEVINFO_DATA element,
                              PCOINSTALLER_CONTEXT_DATA context) {
    SP_DEVINSTALL_PARAMS_W params{};
    // SetupAPI checks the size field, so it must be set before the structure is passed in.
    params.cbSize = sizeof(params);
    EXPECT_TRUE(SetupDiGetDeviceInstallParamsW(set, element, &params));
    Call call{function,
              context->PostProcessing != FALSE,
              context->InstallResult,
              context->PrivateData == &g_private_marker,
              g_spy.machine->State(g_spy.card),
              0,
              params.Flags};
    if (function == DIF_PROPERTYCHANGE) {
        SP_PROPCHANGE_PARAMS change{};
        // The header's cbSize is the size of the header alone, while the size of the whole record
        // goes in as the buffer length. If the query fails, state_change stays 0.
        change.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
        if (SetupDiGetClassInstallParamsW(set, element, &change.ClassInstallHeader, sizeof(change), nullptr))
            call.state_change = change.StateChange;
    }
    g_spy.calls.push_back(call);
    // The post pass hands the step's result back unchanged, so configured flags and answers act in
    // the pre pass only.
    if (context->PostProcessing) return context->InstallResult;
    if (auto flags = g_spy.add_flags.find(function); flags != g_spy.add_flags.end()) {
        params.Flags |= flags->second;
        EXPECT_TRUE(SetupDiSetDeviceInstallParamsW(set, element, &params));
    }
    const auto answer = g_spy.answers.find(function);
    if (answer == g_spy.answers.end()) return NO_ERROR;
    // The marker is set after the call was recorded, so the pre pass shows private_data_kept false
    // and the post pass shows it true.
    if (answer->second == DWORD(ERROR_DI_POSTPROCESSING_REQUIRED)) context->PrivateData = &g_private_marker;
    return answer->second;
}

class DeviceSetup : public ::testing::Test {
protected:
    // The global spy is reset so nothing leaks from an earlier test. Its machine pointer must be
    // set before any setup action, because the spy dereferences it on every call.
    void SetUp() override {
        g_spy = Spy{};
        g_spy.machine = &machine_;
        card_ = machine_.PlugCard();
        g_spy.card = card_;
        machine_.InstallPackage();
    }
    // Called from the initialiser of machine_, while the fixture is still being constructed, so it
    // must not use any members.
    sim::MachineOptions Options() {
        sim::MachineOptions options{DriverEntry};
        options.builtin_coinstaller = SpyCoInstaller;
        return options;
    }
    static std::vector<DI_FUNCTION> Functions() {
        std::vector<DI_FUNCTION> functions;
        for (const Call& call : g_spy.calls) functions.push_back(call.function);
        return functions;
    }

    sim::Machine machine_{Options()};
    size_t card_ = 0;
};

using sim::PnpState;

TEST_F(DeviceSetup, InstallSendsTheDeviceCoInstallerItsStepsInWindowsOrder) {
    const sim::DeviceSetupResult result = machine_.InstallDevice(card_);
    EXPECT_EQ(result.error, 0u);
    EXPECT_EQ(Functions(), (std::vector<DI_FUNCTION>{DIF_INSTALLINTERFACES, DIF_INSTALLDEVICE,
                                                     DIF_NEWDEVICEWIZARD_FINISHINSTALL, DIF_DESTROYPRIVATEDATA}));
    // The co-installer is asked before the device is installed.
    EXPECT_EQ(g_spy.calls[1].card_state, PnpState::kEnumerated);
    // Index 2 is the finish-install step. The card was enumerated at index 1 and is started here,
    // so the start happened between the two calls.
    EXPECT_EQ(g_spy.calls[2].card_state, PnpState::kStarted);
    EXPECT_EQ(machine_.State(card_), PnpState::kStarted);
    EXPECT_EQ(sim::RegGetString(machine_.EnumKey(card_), "Service"), "nixorak4");
}

TEST_F(DeviceSetup, PostProcessingRunsAfterTheStepWithItsResultAndPrivateData) {
    g_spy.answers[DIF_INSTALLDEVICE] = DWORD(ERROR_DI_POSTPROCESSING_REQUIRED);
    EXPECT_EQ(machine_.InstallDevice(card_).error, 0u);
    ASSERT_GE(g_spy.calls.size(), 4u);
    EXPECT_EQ(g_spy.calls[1], (Call{DIF_INSTALLDEVICE, false, NO_ERROR, false, PnpState::kEnumerated, 0, 0}));
    EXPECT_EQ(g_spy.calls[2], (Call{DIF_INSTALLDEVICE, true, NO_ERROR, true, PnpState::kStarted, 0, 0}));
    EXPECT_EQ(g_spy.calls[3].function, DWORD(DIF_NEWDEVICEWIZARD_FINISHINSTALL));
    EXPECT_FALSE(g_spy.calls[3].private_data_kept);  // private data belongs to its step
}

TEST_F(DeviceSetup, AStepTheCoInstallerFailsIsNotDoneAndEndsTheAction) {
    g_spy.answers[DIF_INSTALLDEVICE] = ERROR_ACCESS_DENIED;
    const sim::DeviceSetupResult result = machine_.InstallDevice(card_);
    EXPECT_EQ(result.error, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(result.failed_step, DWORD(DIF_INSTALLDEVICE));
    // The finish-install step is skipped after the failure, but the private data step is still
    // sent.
    EXPECT_EQ(Functions(),
              (std::vector<DI_FUNCTION>{DIF_INSTALLINTERFACES, DIF_INSTALLDEVICE, DIF_DESTROYPRIVATEDATA}));
    EXPECT_EQ(machine_.State(card_), PnpState::kEnumerated);
    EXPECT_FALSE(sim::RegKeyExists(machine_.EnumKey(card_)));
}

TEST_F(DeviceSetup, FlagsSetInOneStepReachTheLaterStepsOfTheRunOnly) {
    g_spy.add_flags[DIF_NEWDEVICEWIZARD_FINISHINSTALL] = DI_NEEDRESTART | DI_NEEDREBOOT;
    const sim::DeviceSetupResult quiet = machine_.InstallDevice(card_, {true, nullptr});
    EXPECT_EQ(quiet.flags, DWORD(DI_QUIETINSTALL | DI_NEEDRESTART | DI_NEEDREBOOT));
    ASSERT_EQ(g_spy.calls.size(), 4u);
    // The spy adds its flags after recording, so the finish-install call itself shows only the
    // quiet flag, and the private data call after it is the first to show all three.
    EXPECT_EQ(g_spy.calls[2].flags, DWORD(DI_QUIETINSTALL));
    EXPECT_EQ(g_spy.calls[3].flags, DWORD(DI_QUIETINSTALL | DI_NEEDRESTART | DI_NEEDREBOOT));
    // A new run starts from fresh parameters.
    g_spy.calls.clear();
    g_spy.add_flags.clear();
    machine_.ChangeDeviceState(card_, DICS_PROPCHANGE);
    ASSERT_FALSE(g_spy.calls.empty());
    // Zero means that neither the quiet flag nor the restart flags of the earlier run carried
    // over.
    EXPECT_EQ(g_spy.calls[0].flags, 0u);
}

TEST_F(DeviceSetup, PropertyChangesAndRemovalStopStartAndRemoveTheCard) {
    ASSERT_EQ(machine_.InstallDevice(card_).error, 0u);
    // The rows build on one another and must stay in this order: each starts from the state the
    // row before it left. Disabling leaves the card kRemoved, for example, which is where enabling
    // begins.
    struct Case {
        const char* label;
        DWORD state_change;  // 0: removal
        PnpState before_default, after;
    } cases[] = {
        {"disable", DICS_DISABLE, PnpState::kStarted, PnpState::kRemoved},
        {"enable", DICS_ENABLE, PnpState::kRemoved, PnpState::kStarted},
        {"properties changed", DICS_PROPCHANGE, PnpState::kStarted, PnpState::kStarted},
        {"removal", 0, PnpState::kStarted, PnpState::kRemoved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        g_spy.calls.clear();
        // The DICS values used here are nonzero, so 0 can select the removal path.
        const sim::DeviceSetupResult result =
            c.state_change ? machine_.ChangeDeviceState(card_, c.state_change) : machine_.RemoveDevice(card_);
        EXPECT_EQ(result.error, 0u);
        const DI_FUNCTION step = c.state_change ? DIF_PROPERTYCHANGE : DIF_REMOVE;
        EXPECT_EQ(Functions(), (std::vector<DI_FUNCTION>{step, DIF_DESTROYPRIVATEDATA}));
        ASSERT_EQ(g_spy.calls.size(), 2u);
        EXPECT_EQ(g_spy.calls[0].card_state, c.before_default);  // asked before the change
        EXPECT_EQ(g_spy.calls[0].state_change, c.state_change);
        EXPECT_EQ(g_spy.calls[1].state_change, 0u);  // the record belongs to its step
        EXPECT_EQ(machine_.State(card_), c.after);
    }
    EXPECT_FALSE(sim::RegKeyExists(machine_.EnumKey(card_)));
}

TEST_F(DeviceSetup, ARestartBringsBackTheEnabledInstalledCardsOnly) {
    // The three cards cover the cases: installed and enabled, installed but disabled, and plugged
    // in but never installed. Only the first may be running after the restart.
    const size_t second = machine_.PlugCard();
    const size_t third = machine_.PlugCard();
    ASSERT_EQ(machine_.InstallDevice(card_).error, 0u);
    ASSERT_EQ(machine_.InstallDevice(second).error, 0u);
    ASSERT_EQ(machine_.ChangeDeviceState(second, DICS_DISABLE).error, 0u);
    // This key is created before the restart and must be gone after it, unlike the Enum key of the
    // disabled card, which has to survive.
    sim::RegCreateKey("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows\\GdiResPatched", true);
    machine_.Restart();
    EXPECT_EQ(machine_.State(card_), PnpState::kStarted);
    EXPECT_NE(machine_.State(second), PnpState::kStarted);
    EXPECT_NE(machine_.State(third), PnpState::kStarted);
    EXPECT_FALSE(sim::RegKeyExists("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows\\GdiResPatched"));
    EXPECT_TRUE(sim::RegKeyExists(machine_.EnumKey(second)));
    EXPECT_TRUE(sim::RegGetSecurity("HKLM\\SYSTEM\\CurrentControlSet\\Enum\\PCI").has_value());
}

}  // namespace
