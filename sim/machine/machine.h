#pragma once
// A simulated machine: the registry, the C: drive, the installed driver
// service, card models plugged into the PCI bus, and the PnP manager
// bringing them up through the driver. One machine at a time; a program may
// boot several one after another (each starts from an empty registry and
// bus).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control/card_model.h"
#include "control/pnp.h"
#include "setupapi.h"
#include "windows.h"

namespace sim {

struct MachineOptions {
    // The driver linked into the program instead of the installed module
    // (tests that look inside the driver); null loads nixorak4.SYS from C:.
    PDRIVER_INITIALIZE builtin_driver = nullptr;
    uint32_t os_major = 10, os_minor = 0, os_build = 19045;
    // The co-installer linked into the program instead of the installed
    // nxk4ci.dll (tests that watch the device-setup steps); null loads the
    // installed module, when there is one.
    PCOINSTALLER_ENTRY builtin_coinstaller = nullptr;
};

// How device setup runs: quietly (DI_QUIETINSTALL) and with which parent
// window for what it shows.
struct DeviceSetupOptions {
    bool quiet = false;
    HWND parent = nullptr;
};

// The end of a setup action: the first failing step's error and code (0
// when every step succeeded) and the element's installation flags as the
// last step left them (DI_NEEDRESTART, DI_NEEDREBOOT).
struct DeviceSetupResult {
    DWORD error = 0;
    DI_FUNCTION failed_step = 0;
    DWORD flags = 0;
};

class Machine {
public:
    static constexpr char16_t kService[] = u"nixorak4";
    static constexpr char kServiceKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\nixorak4";
    // Where the package installs its control panel.
    static constexpr char kPanelPath[] = "C:\\Windows\\SysWOW64\\nixorak4m.exe";
    static constexpr char kParametersKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\nixorak4\\parameters";

    // Boots: empty registry, a C: drive in a fresh temporary folder with the
    // driver file installed, and the driver's service key.
    explicit Machine(MachineOptions options = {});
    // Shuts down: the programs the shell started ended, every card removed
    // and unplugged, the driver unloaded, the bus reset, the registry
    // emptied and the C: drive deleted.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    NTSTATUS LoadDriver();
    NTSTATUS UnloadDriver();
    bool DriverLoaded() const;

    // Plugs a card model into the next PCI slot (not yet added); answers its
    // index on this machine.
    size_t PlugCard(hw::CardModelParameters parameters = {});
    // PnP: add the device for the driver, start it, and the rest.
    NTSTATUS AddCard(size_t card);
    NTSTATUS StartCard(size_t card);
    NTSTATUS AddAndStartCard(size_t card);  // add, then start when the add succeeded
    NTSTATUS StopCard(size_t card);         // query-stop, then stop
    NTSTATUS RemoveCard(size_t card);       // query-remove, then remove
    void SurpriseRemoveCard(size_t card);
    // Takes the card off the bus (removing it first when needed).
    void UnplugCard(size_t card);

    size_t CardCount() const { return cards_.size(); }
    hw::CardModel& Card(size_t card) { return *cards_.at(card).model; }
    PciSlot Slot(size_t card) const { return cards_.at(card).slot; }
    PnpState State(size_t card) const;
    PDEVICE_OBJECT Pdo(size_t card) const;

    // The registry key (HKLM\...) of a device interface of the card:
    // "...\DeviceClasses\{class}\##?#<instance>#{class}\#<reference>\Device Parameters".
    std::string InterfaceKey(size_t card, const std::string& class_guid, const std::string& reference) const;

    const std::filesystem::path& CDrive() const { return c_drive_; }

    // ---- Device setup --------------------------------------------------
    // The installation of the package beyond the driver and the control
    // panel (the boot installs those): the co-installer in the system
    // folder (when it is built), the service's parameters key, the ASIO
    // driver's COM and ASIO keys in the 32-bit view, the run values, the
    // legacy driver entries and their descriptions, beside what Windows
    // itself holds there (its own legacy driver entries and the handle
    // quotas).
    void InstallPackage();
    // Windows device setup for a plugged card: a setup run in a process of
    // its own ("drvinst.exe") with the co-installer loaded, one device
    // information set with the card's element, each step sent to the
    // co-installer's CoDeviceInstall before the step is done (and once more
    // after it when the co-installer asks for post-processing), and
    // DIF_DESTROYPRIVATEDATA when the set goes. A step the co-installer
    // fails is not done and ends the action.
    //
    // Install: DIF_SELECTBESTCOMPATDRV, DIF_ALLOW_INSTALL,
    // DIF_INSTALLDEVICEFILES, DIF_REGISTER_COINSTALLERS (the co-installer
    // takes part from here on), DIF_INSTALLINTERFACES, DIF_INSTALLDEVICE
    // (the device's enumeration, driver and media keys are written and the
    // card is added and started), DIF_NEWDEVICEWIZARD_FINISHINSTALL.
    DeviceSetupResult InstallDevice(size_t card, DeviceSetupOptions options = {});
    // DIF_PROPERTYCHANGE with the property-change record: DICS_DISABLE
    // removes the card's device (it stops) and marks it disabled,
    // DICS_ENABLE adds and starts it again, DICS_PROPCHANGE stops and
    // starts it.
    DeviceSetupResult ChangeDeviceState(size_t card, DWORD state_change, DeviceSetupOptions options = {});
    // DIF_REMOVE: the card's device is removed and its enumeration and
    // driver keys deleted (the card stays on the bus).
    DeviceSetupResult RemoveDevice(size_t card, DeviceSetupOptions options = {});
    // The card's key under "Enum\PCI" ("HKLM\...\<instance>").
    std::string EnumKey(size_t card) const;

    // Restarts the machine: the programs the shell started ended
    // (EndShellPrograms), every card's device removed, the driver
    // unloaded, the registry back to what was saved (volatile keys gone),
    // then the driver loaded and every installed, enabled card added and
    // started again. The C: drive stays.
    void Restart();

private:
    struct PluggedCard {
        std::unique_ptr<hw::CardModel> model;
        PciSlot slot = 0;
        bool on_bus = false;
        int driver_index = -1;  // its key under the media class, once installed
    };

    void InstallDriver();
    // One setup run over the card's element, `steps` in order; a property
    // change carries `state_change` in its class-installation parameters.
    DeviceSetupResult RunSetup(size_t card, const std::vector<DI_FUNCTION>& steps, DeviceSetupOptions options,
                               DWORD state_change);
    DWORD DefaultAction(size_t card, DI_FUNCTION step, DWORD state_change);
    void ProtectEnumBranch();

    MachineOptions options_;
    std::filesystem::path root_;
    std::filesystem::path c_drive_;
    std::vector<PluggedCard> cards_;
    bool driver_loaded_ = false;
    int next_driver_index_ = 0;
};

}  // namespace sim
