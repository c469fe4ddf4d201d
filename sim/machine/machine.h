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

namespace sim {

struct MachineOptions {
    // The driver linked into the program instead of the installed module
    // (tests that look inside the driver); null loads nixorak4.SYS from C:.
    PDRIVER_INITIALIZE builtin_driver = nullptr;
    uint32_t os_major = 10, os_minor = 0, os_build = 19045;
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
    // Shuts down: every card removed and unplugged, the driver unloaded, the
    // bus reset, the registry emptied and the C: drive deleted.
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

private:
    struct PluggedCard {
        std::unique_ptr<hw::CardModel> model;
        PciSlot slot = 0;
        bool on_bus = false;
    };

    void InstallDriver();

    MachineOptions options_;
    std::filesystem::path root_;
    std::filesystem::path c_drive_;
    std::vector<PluggedCard> cards_;
    bool driver_loaded_ = false;
};

}  // namespace sim
