#pragma once
// What an installed package leaves on a machine, as the removal sees it:
// its registry entries and files beside those of other devices and
// programs, which the removal must leave alone.
#include <filesystem>
#include <set>
#include <string>

#include "coinst_fixture.h"
#include "control/registry.h"

namespace coinsttest {

inline constexpr char kCardA0[] = "PCI\\VEN_1D1F&DEV_4B34&SUBSYS_4B341D1F&REV_09\\4&1A&0&00E0";
inline constexpr char kCardA1[] = "PCI\\VEN_1D1F&DEV_4B34&SUBSYS_4B341D1F&REV_09\\4&2B&0&00E8";
inline constexpr char kCardB0[] = "PCI\\VEN_1D1F&DEV_4B35&SUBSYS_4B351D1F&REV_06\\4&3C&0&00F0";
inline constexpr char kEnum[] = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\";
inline constexpr char kClasses[] = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";
inline constexpr char kWaveClass[] = "{6994ad04-93ef-11d0-a3cc-00a0c9223196}";
inline constexpr char kDrivers32Path[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";
inline constexpr char kDescPath[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\drivers.desc";
inline constexpr char kMediaClass[] =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}";
inline constexpr char kMediaCategories[] = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\MediaCategories";
inline constexpr char kService[] = "HKLM\\SYSTEM\\CurrentControlSet\\services\\nixorak4";

// The device-interface key name of a card's interface of a class.
inline std::string InterfaceKey(const std::string& instance, const std::string& guid) {
    std::string name = "##?#" + instance + "#" + guid;
    for (auto& c : name)
        if (c == '\\') c = '#';
    return std::string(kClasses) + guid + "\\" + name;
}

// What is there before the package: another PCI device, other drivers and
// programs, the quotas.
inline void OtherSoftware() {
    // The keys a machine has anyway, which the package's keys lie under.
    for (const char* key : {"HKLM\\SOFTWARE\\Classes\\CLSID", "HKLM\\SOFTWARE\\Wow6432Node\\ASIO",
                            "HKLM\\SOFTWARE\\Wow6432Node\\Classes\\CLSID", "HKLM\\SYSTEM\\CurrentControlSet\\services",
                            "HKCU\\SOFTWARE\\QUOBIX\\ASIO", "HKCU\\SOFTWARE\\Wow6432Node\\QUOBIX"})
        sim::RegCreateKey(key);
    for (const char* guid : {"{6994ad04-93ef-11d0-a3cc-00a0c9223196}", "{65e8773e-8f56-11d0-a3b9-00a0c9223196}",
                             "{65e8773d-8f56-11d0-a3b9-00a0c9223196}", "{1a1dd540-0bd5-11d5-9a47-00e029095c67}"})
        sim::RegCreateKey(std::string(kClasses) + guid);
    sim::RegSetString(std::string(kEnum) + "PCI\\VEN_8086&DEV_1234&SUBSYS_00000000&REV_01\\3&1&0&08", "Service",
                      "e1000");
    sim::RegSetString(InterfaceKey("PCI\\VEN_8086&DEV_1234&SUBSYS_00000000&REV_01\\3&1&0&08", kWaveClass),
                      "DeviceInstance", "x");
    sim::RegSetString(kDrivers32Path, "wave", "wdmaud.drv");
    sim::RegSetString(kDrivers32Path, "midi", "wdmaud.drv");
    sim::RegSetString(kDrivers32Path, "aux1", "nxk4usr.dll");   // not a wave or midi entry
    sim::RegSetString(kDrivers32Path, "xwave", "nxk4usr.dll");  // the prefix counts at the start only
    sim::RegSetString(kDescPath, "wdmaud.drv", "Audio");
    sim::RegSetString(std::string(kMediaClass) + "\\0000", "MatchingDeviceId", "PCI\\VEN_1D1F&DEV_4B34");
    sim::RegSetString(std::string(kMediaClass) + "\\0001", "MatchingDeviceId", "hdaudio\\func_01");
    sim::RegSetString(std::string(kMediaCategories) + "\\{AAAA}", "Name", "Other");
    sim::RegSetString(std::string(kMediaCategories) + "\\{BBBB}", "QUOBIX_PID", "");
    sim::RegSetString("HKLM\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run", "Other", "o.exe");
    sim::RegSetDword(kQuotaKey, "GDIProcessHandleQuota", 20000);
    sim::RegSetString("HKCU\\SOFTWARE\\QUOBIX\\Other", "x", "y");
    sim::RegSetString("HKLM\\SOFTWARE\\ASIO\\ASIO Other", "CLSID", "{1}");
    sim::RegSetString("HKLM\\software\\quobix\\translater", "Error", "Error");
}

// The package's own entries of one card, beside the Enum key.
inline void CardEntries(const std::string& instance, int number) {
    sim::RegSetDword(std::string(kService) + "\\parameters\\card" + std::to_string(number), "ClockMode", 1);
    sim::RegSetString(InterfaceKey(instance, kWaveClass), "DeviceInstance", instance);
    sim::RegSetString(InterfaceKey(instance, "{1a1dd540-0bd5-11d5-9a47-00e029095c67}") + "\\#\\State", "Init", "0");
}

inline void CardEnumKey(const std::string& instance) {
    sim::RegSetString(std::string(kEnum) + instance, "Service", "nixorak4");
    sim::RegSetString(std::string(kEnum) + instance + "\\Device Parameters", "x", "y");
}

// The package-wide entries setup and the package's programs write.
inline void PackageEntries() {
    sim::RegSetString(std::string(kService), "ImagePath", "system32\\drivers\\nixorak4.SYS");
    sim::RegCreateKey(std::string(kService) + "\\parameters\\Devices", true);
    sim::RegSetString("HKLM\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run", "nixorak4Manager",
                      "nixorak4m.exe");
    sim::RegSetString("HKLM\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run", "Runnixorak4Manager",
                      "nixorak4m.exe");
    for (const char* key :
         {"HKLM\\SOFTWARE\\ASIO\\ASIO Nixora K4", "HKLM\\SOFTWARE\\Wow6432Node\\ASIO\\ASIO Nixora K4",
          "HKLM\\SOFTWARE\\Classes\\CLSID\\{BD10595A-ED63-4ee4-AF76-9C567C1DA484}\\InprocServer32",
          "HKLM\\SOFTWARE\\Wow6432Node\\Classes\\CLSID\\{BD10595A-ED63-4ee4-AF76-9C567C1DA484}",
          "HKCU\\SOFTWARE\\QUOBIX\\ASIO\\Nixora K4\\host.exe", "HKCU\\SOFTWARE\\QUOBIX\\Nixora K4",
          "HKCU\\SOFTWARE\\Wow6432Node\\QUOBIX\\nixorak4mix.ini", "HKCU\\SOFTWARE\\QUOBIX\\nixorak4diag.ini"})
        sim::RegSetString(key, "", "x");
    sim::RegSetString(kDrivers32Path, "wave1", " nxk4usr.dll ");
    sim::RegSetString(kDrivers32Path, "Wave2", "NXK4USR.DLL");  // a duplicate
    sim::RegSetString(kDrivers32Path, "midi1", "nxk4mid.dll");
    sim::RegSetString(kDescPath, "nxk4usr.dll", "Nixora K4 Wave");
    sim::RegSetString(kDescPath, "NXK4MID.DLL", "Nixora K4 MIDI");
    sim::RegSetString(std::string(kMediaClass) + "\\0002", "MatchingDeviceId", "4b34");
    sim::RegSetString(std::string(kMediaCategories) + "\\{CCCC}", "QUOBIX_PID", "4B35");
}

// Every file under the C: drive, as relative paths.
inline std::set<std::string> DriveFiles(const std::filesystem::path& root) {
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        // By its own name: a file linked in is not followed to its target.
        if (entry.is_regular_file()) files.insert(entry.path().lexically_relative(root).string());
    return files;
}

}  // namespace coinsttest
