// The machine's device setup: the package's installation beyond the
// driver, and the steps Windows device setup takes to install, change and
// remove a card's device, with the package's co-installer taking part in
// each step as Windows calls a device co-installer.
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "control/device_setup.h"
#include "control/process.h"
#include "control/programs.h"
#include "control/registry.h"
#include "hw/card_ids.h"
#include "machine/machine.h"
#include "machine/package_files.h"
#include "shared/asio_class_id.h"
#include "windows.h"

namespace sim {
namespace {

// Install, change and remove requests become step lists that RunSetup walks. For each step the
// co-installer is asked first, DefaultAction then does the registry and device work, and the
// co-installer may be called again with the result. What must last is kept in the registry: a key
// per card in the enumeration branch and a numbered driver key under the media class. Restart
// reads the enumeration keys back to decide which cards to start. InstallPackage puts the
// co-installer file where SetupRun looks for it, so it has to run before a setup that should use
// the built module.
constexpr char kCoinstallerFile[] = "nxk4ci.dll";
constexpr char kCoinstallerPath[] = "C:\\Windows\\System32\\nxk4ci.dll";
constexpr char kMediaClass[] = "{4d36e96c-e325-11ce-bfc1-08002be10318}";
constexpr char kMediaClassKey[] =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}";
constexpr char kMediaCategoriesKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\MediaCategories";
constexpr char kEnumPciKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\PCI";
constexpr char kDrivers32Key[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";
constexpr char kDriversDescKey[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\drivers.desc";
constexpr char kQuotaKey[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
constexpr char kRunKey[] = "HKLM\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr uint32_t kConfigFlagDisabled = 0x00000001;

// The card's driver key under the media class: "0000", "0001", ...
std::string DriverKeyOf(int index) {
    // Pads to four digits: 7 gives "0007", while 12345 stays as it is. The size test keeps the
    // unsigned subtraction from wrapping for longer numbers.
    std::string digits = std::to_string(index);
    return std::string(kMediaClassKey) + "\\" + std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
}

// The mask limits the value to four upper-case digits, so 0x1A gives "001A" and the text fits the
// buffer.
std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
    return text;
}

// Copies the built co-installer into the system folder; nothing while it is
// not built.
void InstallCoinstaller(const std::filesystem::path& c_drive) {
    const std::optional<std::filesystem::path> module = BuiltModule(kCoinstallerFile);
    if (!module) return;
    // Without the overwrite option a second installation would throw on the file already there.
    // Other copy errors do throw, as no error code is passed.
    std::filesystem::copy_file(*module, c_drive / "Windows/System32" / kCoinstallerFile,
                               std::filesystem::copy_options::overwrite_existing);
}

// The co-installer of one setup run: the installed module loaded into the
// run's process, or the builtin entry.
class SetupRun {
public:
    // The process scope is entered in the initializer list, so the module is loaded inside the
    // run's own process.
    SetupRun(PCOINSTALLER_ENTRY builtin, const std::filesystem::path& c_drive)
        : process_(CreateProcess("drvinst.exe")), scope_(std::make_unique<ProcessScope>(process_)) {
        entry_ = builtin;
        std::error_code error;
        // A builtin entry wins over the installed file. The error code overload makes a missing
        // file read as false instead of throwing, which leaves the entry null and the run without
        // a co-installer.
        if (!entry_ && std::filesystem::is_regular_file(c_drive / "Windows/System32" / kCoinstallerFile, error)) {
            std::u16string path;
            // Widening character by character is enough because the path is plain ASCII.
            for (char c : std::string(kCoinstallerPath)) path += char16_t(c);
            module_ = LoadLibraryW(path.c_str());
            if (module_) entry_ = reinterpret_cast<PCOINSTALLER_ENTRY>(GetProcAddress(module_, "CoDeviceInstall"));
        }
    }
    ~SetupRun() {
        // The order matters: the module is freed while its process is still the current one, then
        // the scope is left, then the process ends.
        if (module_) FreeLibrary(module_);
        scope_.reset();
        EndProcess(process_);
    }
    PCOINSTALLER_ENTRY entry() const { return entry_; }

private:
    // Must stay declared before scope_, which is initialized from it.
    PEPROCESS process_;
    std::unique_ptr<ProcessScope> scope_;
    HMODULE module_ = nullptr;
    PCOINSTALLER_ENTRY entry_ = nullptr;
};

}  // namespace

void Machine::InstallPackage() {
    // The control panel came with the machine's boot, beside the driver.
    InstallCoinstaller(c_drive_);
    RegCreateKey(kParametersKey);

    // The ASIO driver is a 32-bit module: its registration in the 32-bit view.
    const std::string wow_class =
        std::string("HKLM\\SOFTWARE\\Wow6432Node\\Classes\\CLSID\\") + NixoraK4AsioClassIdText;
    RegSetString(wow_class, "", "ASIO Nixora K4");
    RegSetString(wow_class + "\\InprocServer32", "", kAsioServerPath);
    RegSetString(wow_class + "\\InprocServer32", "ThreadingModel", "Apartment");
    // ASIO hosts list drivers from this key and follow its CLSID value to the class registered
    // above.
    RegSetString("HKLM\\SOFTWARE\\Wow6432Node\\ASIO\\ASIO Nixora K4", "CLSID", NixoraK4AsioClassIdText);
    RegSetString("HKLM\\SOFTWARE\\Wow6432Node\\ASIO\\ASIO Nixora K4", "Description", "ASIO Nixora K4");

    RegSetString(kRunKey, "nixorak4Manager", kPanelPath);

    // Windows' own legacy driver entries, then the package's user-mode drivers.
    for (const auto& [name, data] : {std::pair{"wave", "wdmaud.drv"},
                                     {"midi", "wdmaud.drv"},
                                     {"mixer", "wdmaud.drv"},
                                     {"aux", "wdmaud.drv"},
                                     {"midimapper", "midimap.dll"},
                                     {"wavemapper", "msacm32.drv"}})
        RegSetString(kDrivers32Key, name, data);
    // The numbered names stand beside "wave" and "midi", so Windows' own entries stay in use.
    RegSetString(kDrivers32Key, "wave1", "nxk4usr.dll");
    RegSetString(kDrivers32Key, "midi1", "nxk4mid.dll");
    RegSetString(kDriversDescKey, "wdmaud.drv", "Microsoft Kernel Wave Audio Mixer");
    RegSetString(kDriversDescKey, "nxk4usr.dll", "Nixora K4 Wave");
    RegSetString(kDriversDescKey, "nxk4mid.dll", "Nixora K4 MIDI");

    // The per-process handle quotas at Windows' defaults, unless set already.
    if (!RegGetDword(kQuotaKey, "GDIProcessHandleQuota")) RegSetDword(kQuotaKey, "GDIProcessHandleQuota", 10000);
    if (!RegGetDword(kQuotaKey, "UserProcessHandleQuota")) RegSetDword(kQuotaKey, "UserProcessHandleQuota", 10000);
}

// Windows keeps the enumeration branch to itself: the system may change
// it, everyone else only reads it; the administrators own it.
void Machine::ProtectEnumBranch() {
    RegCreateKey(kEnumPciKey);
    RegSetSecurity(kEnumPciKey, RegKeySecurity{kAdministratorsSid,
                                               {{true, kLocalSystemSid, 0x10000000, 0x02},  // GENERIC_ALL, inherited
                                                {true, kEveryoneSid, 0x80000000, 0x02}}});  // GENERIC_READ
}

std::string Machine::EnumKey(size_t card) const {
    // The key follows from the card's slot, so installing, removing and restarting all reach the
    // same one.
    std::string instance = AsciiText(PciInstancePath(Slot(card)));
    return "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\" + instance;
}

DeviceSetupResult Machine::InstallDevice(size_t card, DeviceSetupOptions options) {
    // The first step is also how RunSetup recognises an installation. The co-installer is first
    // called at DIF_INSTALLINTERFACES, after the registering step has succeeded.
    return RunSetup(card,
                    {DIF_SELECTBESTCOMPATDRV, DIF_ALLOW_INSTALL, DIF_INSTALLDEVICEFILES, DIF_REGISTER_COINSTALLERS,
                     DIF_INSTALLINTERFACES, DIF_INSTALLDEVICE, DIF_NEWDEVICEWIZARD_FINISHINSTALL},
                    options, 0);
}

DeviceSetupResult Machine::ChangeDeviceState(size_t card, DWORD state_change, DeviceSetupOptions options) {
    return RunSetup(card, {DIF_PROPERTYCHANGE}, options, state_change);
}

DeviceSetupResult Machine::RemoveDevice(size_t card, DeviceSetupOptions options) {
    return RunSetup(card, {DIF_REMOVE}, options, 0);
}

DeviceSetupResult Machine::RunSetup(size_t card, const std::vector<DI_FUNCTION>& steps, DeviceSetupOptions options,
                                    DWORD state_change) {
    // Throws for an unknown card before a process or device set exists.
    cards_.at(card);
    SetupRun run(options_.builtin_coinstaller, c_drive_);
    HDEVINFO set = CreateDeviceInfoSet();
    SP_DEVINFO_DATA element = AddDeviceInfoElement(set, PciInstancePath(Slot(card)));
    SP_DEVINSTALL_PARAMS_W params{};
    params.cbSize = sizeof(params);
    // The present parameters are read first so that adding the quiet flag keeps the flags already
    // set.
    SetupDiGetDeviceInstallParamsW(set, &element, &params);
    if (options.quiet) params.Flags |= DI_QUIETINSTALL;
    params.hwndParent = options.parent;
    SetupDiSetDeviceInstallParamsW(set, &element, &params);

    // Device co-installers are called once the device's own are registered;
    // a removal or property change has them from the start.
    bool registered = steps.front() != DIF_SELECTBESTCOMPATDRV;
    auto call = [&](DI_FUNCTION step, COINSTALLER_CONTEXT_DATA* context) {
        // Answering NO_ERROR when there is no co-installer sends the step straight on to the
        // default action.
        return registered && run.entry() ? run.entry()(step, set, &element, context) : DWORD(NO_ERROR);
    };
    DeviceSetupResult result;
    for (DI_FUNCTION step : steps) {
        if (step == DIF_PROPERTYCHANGE) SetPropertyChangeParams(set, element, state_change);
        // Each step starts with a fresh context, but both calls of one step share it, so private
        // data stored in the first call is there in the second.
        COINSTALLER_CONTEXT_DATA context{FALSE, NO_ERROR, nullptr};
        const DWORD first = call(step, &context);
        DWORD answer = first;
        // Another answer from the co-installer skips the default action and becomes the step's
        // error.
        if (first == NO_ERROR || first == DWORD(ERROR_DI_POSTPROCESSING_REQUIRED)) {
            answer = DefaultAction(card, step, state_change);
            if (first == DWORD(ERROR_DI_POSTPROCESSING_REQUIRED)) {
                context.PostProcessing = TRUE;
                // The second call sees the default action's result, and its own answer replaces
                // it. A co-installer that wants a failure to stand must return InstallResult.
                context.InstallResult = answer;
                answer = call(step, &context);
            }
        }
        if (step == DIF_REGISTER_COINSTALLERS && answer == NO_ERROR) registered = true;
        // Cleared before the error check, so property change parameters never outlast their step,
        // even a failed one.
        SetClassInstallParams(set, element, nullptr, 0);
        // The first failure ends the list; steps already done are not undone.
        if (answer != NO_ERROR) {
            result.error = answer;
            result.failed_step = step;
            break;
        }
    }
    // The set goes: its private data with it.
    COINSTALLER_CONTEXT_DATA context{FALSE, NO_ERROR, nullptr};
    // Reached after a failed step too. These answers do not change the result.
    if (call(DIF_DESTROYPRIVATEDATA, &context) == DWORD(ERROR_DI_POSTPROCESSING_REQUIRED)) {
        context.PostProcessing = TRUE;
        call(DIF_DESTROYPRIVATEDATA, &context);
    }
    // Read back before the set is destroyed, so flags the co-installer changed reach the caller.
    if (SetupDiGetDeviceInstallParamsW(set, &element, &params)) result.flags = params.Flags;
    DestroyDeviceInfoSet(set);
    return result;
}

// What setup itself does for a step once the co-installer let it.
DWORD Machine::DefaultAction(size_t card, DI_FUNCTION step, DWORD state_change) {
    PluggedCard& plugged = cards_.at(card);
    const std::string enum_key = EnumKey(card);
    switch (step) {
    case DIF_INSTALLDEVICE: {
        // A branch that already exists keeps the security it has.
        if (!RegKeyExists(kEnumPciKey)) ProtectEnumBranch();
        // Reinstalling keeps the card's number. A removed card gets a new one: after "0000" is
        // removed, the next installation takes "0001".
        if (plugged.driver_index < 0) plugged.driver_index = next_driver_index_++;
        const std::string driver_key = DriverKeyOf(plugged.driver_index);
        const std::string index = driver_key.substr(driver_key.find_last_of('\\') + 1);
        const unsigned device_id = plugged.model->Parameters().device_id;
        RegSetString(enum_key, "Service", AsciiText(kService));
        RegSetString(enum_key, "ClassGUID", kMediaClass);
        RegSetString(enum_key, "Driver", std::string(kMediaClass) + "\\" + index);
        RegSetString(enum_key, "DeviceDesc", "Nixora K4");
        // Also clears the disabled flag, so reinstalling a disabled card enables it.
        RegSetDword(enum_key, "ConfigFlags", 0);
        RegSetString(driver_key, "MatchingDeviceId",
                     "pci\\ven_" + Hex4(hw::kCardPciVendorId) + "&dev_" + Hex4(device_id));
        RegSetString(driver_key, "DriverDesc", "Nixora K4");
        // Index 0 gives oem4.inf.
        RegSetString(driver_key, "InfPath", "oem" + std::to_string(plugged.driver_index + 4) + ".inf");
        // The category of the card's pin names, marked with its device id.
        const std::string category = std::string(kMediaCategoriesKey) + "\\{9A3B52E0-" + Hex4(device_id) +
                                     "-4C1D-8E2F-1D1F" + Hex4(device_id) + "0000}";
        // The key depends on the device id alone, so cards with the same id share it, and
        // DIF_REMOVE leaves it in place.
        RegSetString(category, "Name", "Nixora K4");
        RegSetString(category, "QUOBIX_PID", Hex4(device_id));
        // The keys are written before the driver loads and stay if loading fails.
        if (!driver_loaded_ && !NT_SUCCESS(LoadDriver())) return ERROR_GEN_FAILURE;
        // For a card already started, installing only refreshes the registry values.
        if (State(card) == PnpState::kStarted) return NO_ERROR;
        return NT_SUCCESS(AddAndStartCard(card)) ? NO_ERROR : DWORD(ERROR_GEN_FAILURE);
    }
    case DIF_PROPERTYCHANGE: {
        const PnpState state = State(card);
        const bool running = state == PnpState::kAdded || state == PnpState::kStarted;
        if (state_change == DICS_DISABLE) {
            // Removal comes before the flag, so a card that refuses to go is not marked disabled
            // while it runs.
            if (running && !NT_SUCCESS(RemoveCard(card))) return ERROR_DEVICE_IN_USE;
            RegSetDword(enum_key, "ConfigFlags",
                        RegGetDword(enum_key, "ConfigFlags").value_or(0) | kConfigFlagDisabled);
        } else if (state_change == DICS_ENABLE) {
            // Only the disabled bit changes: 0x21 becomes 0x20. It is cleared before the start, so
            // a card that fails here is tried again by Restart.
            RegSetDword(enum_key, "ConfigFlags",
                        RegGetDword(enum_key, "ConfigFlags").value_or(0) & ~kConfigFlagDisabled);
            if (state != PnpState::kStarted && !NT_SUCCESS(AddAndStartCard(card))) return ERROR_GEN_FAILURE;
        } else if (state_change == DICS_PROPCHANGE) {
            // Restarts the card without removing it; one that is not started goes directly to
            // StartCard.
            if (state == PnpState::kStarted && !NT_SUCCESS(StopCard(card))) return ERROR_DEVICE_IN_USE;
            if (!NT_SUCCESS(StartCard(card))) return ERROR_GEN_FAILURE;
        }
        return NO_ERROR;
    }
    case DIF_REMOVE: {
        const PnpState state = State(card);
        if ((state == PnpState::kAdded || state == PnpState::kStarted) && !NT_SUCCESS(RemoveCard(card)))
            return ERROR_DEVICE_IN_USE;
        // A negative index means no driver key was assigned, and there is none to delete.
        if (plugged.driver_index >= 0) {
            RegDeleteTree(DriverKeyOf(plugged.driver_index));
            plugged.driver_index = -1;
        }
        // Without this key Restart passes the card over until it is installed again.
        RegDeleteTree(enum_key);
        return NO_ERROR;
    }
    default: return NO_ERROR;
    }
}

void Machine::Restart() {
    EndShellPrograms();  // the session ends before the devices go
    for (size_t i = 0; i < cards_.size(); ++i) {
        const PnpState state = State(i);
        // A card that refuses an orderly removal is taken by surprise removal, before the driver
        // is unloaded.
        if (state == PnpState::kAdded || state == PnpState::kStarted)
            if (!NT_SUCCESS(RemoveCard(i))) SurpriseRemoveCard(i);
    }
    if (driver_loaded_) UnloadDriver();
    // What was saved survives; the security Windows puts on the enumeration
    // branch is Windows' own and comes back with it.
    const std::string saved = (root_ / "registry.reg").string();
    // Throws before the reset, while the registry in memory is still whole.
    if (!RegSaveFile(saved)) throw std::runtime_error("cannot save the machine's registry");
    const bool protect = RegKeyExists(kEnumPciKey);
    RegReset();
    RegLoadFile(saved);
    // Done only if the branch existed, because ProtectEnumBranch would otherwise create it.
    if (protect) ProtectEnumBranch();
    if (!RegKeyExists(kServiceKey)) return;
    bool loaded = false;
    for (size_t i = 0; i < cards_.size(); ++i) {
        if (!cards_[i].on_bus) continue;
        const std::string enum_key = EnumKey(i);
        // A missing key means the card is not installed; a missing ConfigFlags value counts as
        // enabled.
        if (!RegKeyExists(enum_key) || (RegGetDword(enum_key, "ConfigFlags").value_or(0) & kConfigFlagDisabled))
            continue;
        // The driver loads at the first card that qualifies, so with none it stays unloaded. If
        // loading fails, no card is started.
        if (!loaded && !NT_SUCCESS(LoadDriver())) return;
        loaded = true;
        // The result is not checked, so one card that fails to start does not hold back the rest.
        AddAndStartCard(i);
    }
}

}  // namespace sim
