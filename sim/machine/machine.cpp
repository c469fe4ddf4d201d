#include "machine/machine.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "control/com.h"
#include "control/device_setup.h"
#include "control/devicechange.h"
#include "control/dpc.h"
#include "control/dsp_device.h"
#include "control/programs.h"
#include "control/registry.h"
#include "control/version.h"
#include "machine/package_files.h"
#include "shared/asio_class_id.h"

namespace sim {
namespace {

constexpr uint32_t kFirstVector = 0x60;
constexpr char kDriverFile[] = "nixorak4.SYS";
constexpr char kImagePath[] = "\\SystemRoot\\System32\\drivers\\nixorak4.SYS";
constexpr char kAsioFile[] = "QBASIO9-32.dll";
constexpr char kCoreInterfaceFile[] = "qbcoreif3.dll";
constexpr char kPanelFile[] = "nixorak4m.exe";

bool g_machine_running = false;

std::string Lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The ASIO driver: its file in the 32-bit system folder, its COM class and
// the entry under which ASIO hosts find it. Skipped while the module is not
// built.
void InstallAsioDriver(const std::filesystem::path& c_drive) {
    const std::optional<std::filesystem::path> module = BuiltModule(kAsioFile);
    if (!module) return;
    std::filesystem::copy_file(*module, c_drive / "Windows/SysWOW64" / kAsioFile,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string class_key = std::string("HKLM\\SOFTWARE\\Classes\\CLSID\\") + NixoraK4AsioClassIdText;
    RegSetString(class_key, "", "Nixora K4");
    RegSetString(class_key + "\\InprocServer32", "", kAsioServerPath);
    RegSetString(class_key + "\\InprocServer32", "ThreadingModel", "Both");
    RegSetString("HKLM\\SOFTWARE\\ASIO\\Nixora K4", "CLSID", NixoraK4AsioClassIdText);
    RegSetString("HKLM\\SOFTWARE\\ASIO\\Nixora K4", "Description", "Nixora K4");
}

// The core-interface library, a 32-bit module of the system the control
// panel and the DSP mixer engine load, and the control panel, the
// package's 32-bit program the co-installer starts: both in the 32-bit
// system folder. A link to the built file, not a copy: a program that links
// the library by name and one that loads it from the system folder then get
// the same loaded module. Skipped while it is not built.
void LinkBuiltModule(const std::filesystem::path& c_drive, const char* file) {
    const std::optional<std::filesystem::path> module = BuiltModule(file);
    if (!module) return;
    std::filesystem::create_symlink(*module, c_drive / "Windows/SysWOW64" / file);
}

}  // namespace

Machine::Machine(MachineOptions options) : options_(options) {
    if (g_machine_running) throw std::logic_error("one simulated machine at a time");
    g_machine_running = true;
    RegReset();
    ResetPciBus();
    hw::UnplugAllDspDevices();  // a machine boots without the DSP devices of an earlier one
    ResetDeviceSetup();
    ClearDeviceChangeReports();
    SetOsVersion(options_.os_major, options_.os_minor, options_.os_build);

    char pattern[] = "/tmp/nxk4-machine-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot make the machine's data folder");
    root_ = pattern;
    c_drive_ = root_ / "C";
    for (const char* folder : {"Windows/System32/drivers", "Windows/SysWOW64", "Program Files", "Program Files (x86)"})
        std::filesystem::create_directories(c_drive_ / folder);
    SetCDriveRoot(c_drive_);
    InstallDriver();
}

Machine::~Machine() {
    // The session ends first: programs the shell started use the driver.
    EndShellPrograms();
    for (size_t i = 0; i < cards_.size(); ++i) UnplugCard(i);
    if (driver_loaded_) UnloadDriver();
    FlushDpcs();
    FlushDeviceChangeReports();
    ClearDeviceChangeReports();
    ResetPciBus();
    hw::UnplugAllDspDevices();
    SetBuiltinDriver(kService, nullptr);
    ResetDeviceSetup();
    RegReset();
    SetCDriveRoot({});
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    g_machine_running = false;
}

// What the package's installation leaves: the driver file in the drivers
// folder and its service key (a kernel driver started on demand by PnP).
void Machine::InstallDriver() {
    const std::filesystem::path drivers = c_drive_ / "Windows/System32/drivers";
    if (options_.builtin_driver) {
        SetBuiltinDriver(kService, options_.builtin_driver);
    } else {
        SetBuiltinDriver(kService, nullptr);
        std::filesystem::copy_file(std::filesystem::path(NXK4_MODULE_DIR) / kDriverFile, drivers / kDriverFile,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    SetModuleDirectory(drivers.string());
    RegSetString(kServiceKey, "ImagePath", kImagePath);
    RegSetDword(kServiceKey, "Type", 1);
    RegSetDword(kServiceKey, "Start", 3);
    RegSetDword(kServiceKey, "ErrorControl", 1);
    RegSetString(kServiceKey, "DisplayName", "Nixora K4");
    InstallAsioDriver(c_drive_);
    LinkBuiltModule(c_drive_, kCoreInterfaceFile);
    LinkBuiltModule(c_drive_, kPanelFile);
}

NTSTATUS Machine::LoadDriver() {
    NTSTATUS status = sim::LoadDriver(kService);
    if (NT_SUCCESS(status)) driver_loaded_ = true;
    return status;
}

NTSTATUS Machine::UnloadDriver() {
    NTSTATUS status = sim::UnloadDriver(kService);
    if (NT_SUCCESS(status)) driver_loaded_ = false;
    return status;
}

bool Machine::DriverLoaded() const { return driver_loaded_; }

size_t Machine::PlugCard(hw::CardModelParameters parameters) {
    PluggedCard card;
    card.model = std::make_unique<hw::CardModel>(std::move(parameters));
    const uint32_t vector = kFirstVector + uint32_t(cards_.size());
    card.model->AttachToPlatform(vector);
    card.slot = PlugPciFunction(card.model.get(), PciInterrupt{vector});
    card.on_bus = true;
    cards_.push_back(std::move(card));
    return cards_.size() - 1;
}

NTSTATUS Machine::AddCard(size_t card) { return PnpAddDevice(Slot(card), kService); }
NTSTATUS Machine::StartCard(size_t card) { return PnpStartDevice(Slot(card)); }

NTSTATUS Machine::AddAndStartCard(size_t card) {
    NTSTATUS status = AddCard(card);
    return NT_SUCCESS(status) ? StartCard(card) : status;
}

NTSTATUS Machine::StopCard(size_t card) { return PnpStopDevice(Slot(card)); }
NTSTATUS Machine::RemoveCard(size_t card) { return PnpRemoveDevice(Slot(card)); }
void Machine::SurpriseRemoveCard(size_t card) { PnpSurpriseRemoveDevice(Slot(card)); }

void Machine::UnplugCard(size_t card) {
    PluggedCard& plugged = cards_.at(card);
    if (!plugged.on_bus) return;
    const PnpState state = DeviceState(plugged.slot);
    if (state == PnpState::kAdded || state == PnpState::kStarted) {
        if (!NT_SUCCESS(PnpRemoveDevice(plugged.slot))) PnpSurpriseRemoveDevice(plugged.slot);
    }
    UnplugPciFunction(plugged.slot);
    plugged.model->DetachFromPlatform();
    plugged.on_bus = false;
}

PnpState Machine::State(size_t card) const { return DeviceState(Slot(card)); }
PDEVICE_OBJECT Machine::Pdo(size_t card) const { return PciPhysicalDevice(Slot(card)); }

std::string Machine::InterfaceKey(size_t card, const std::string& class_guid, const std::string& reference) const {
    std::string instance = AsciiText(PciInstancePath(Slot(card)));
    for (char& c : instance)
        if (c == '\\') c = '#';
    const std::string guid = Lower(class_guid);
    return "HKLM\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" + guid + "\\##?#" + instance + "#" + guid +
           "\\#" + reference + "\\Device Parameters";
}

}  // namespace sim
