#pragma once
// The co-installer's constants: the keys, values and files the removal
// works through, the card's PCI identities, the package version, and the
// folders and Windows version code of the running system.
#include <array>
#include <cstdint>
#include <string>

#include "shared/asio_class_id.h"
#include "shared/product_info.h"

namespace coinst {

// One PCI device identifier of the card and the registry names built on it.
struct DeviceIdentity {
    std::u16string DeviceId;   // four hexadecimal digits
    std::u16string VenAndDev;  // "VEN_vvvv&DEV_dddd"
    std::u16string EnumKey;    // the Enum\PCI key name up to the revision's two digits
};
const std::array<DeviceIdentity, 2>& DeviceIdentities();

inline constexpr char16_t ServiceKey[] = u"\\SYSTEM\\CurrentControlSet\\services\\nixorak4";
inline constexpr char16_t EnumPciKey[] = u"\\SYSTEM\\CurrentControlSet\\Enum\\PCI";
inline constexpr std::array<const char16_t*, 4> DeviceClassKeys = {
    u"\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{6994ad04-93ef-11d0-a3cc-00a0c9223196}",
    u"\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{65e8773e-8f56-11d0-a3b9-00a0c9223196}",
    u"\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{65e8773d-8f56-11d0-a3b9-00a0c9223196}",
    u"\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{1a1dd540-0bd5-11d5-9a47-00e029095c67}",
};
inline constexpr char16_t RunKey[] = u"Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::array<const char16_t*, 2> RunValues = {u"nixorak4Manager", u"Runnixorak4Manager"};
// The ASIO and COM registration under the local machine, then under the
// classes root.
inline constexpr std::array<const char16_t*, 4> AsioComKeys = {
    u"SOFTWARE\\ASIO\\ASIO Nixora K4",
    u"SOFTWARE\\Wow6432Node\\ASIO\\ASIO Nixora K4",
    u"SOFTWARE\\Classes\\CLSID\\" NXK4_ASIO_CLASS_ID_TEXT,
    u"SOFTWARE\\Wow6432Node\\Classes\\CLSID\\" NXK4_ASIO_CLASS_ID_TEXT,
};
inline constexpr std::array<const char16_t*, 2> ClassesRootKeys = {
    u"Wow6432Node\\CLSID\\" NXK4_ASIO_CLASS_ID_TEXT,
    u"CLSID\\" NXK4_ASIO_CLASS_ID_TEXT,
};
// The ASIO driver's per-host settings, the panel's branch and two older
// ".ini"-named keys, under the current user.
inline constexpr std::array<const char16_t*, 7> CurrentUserKeys = {
    u"SOFTWARE\\QUOBIX\\ASIO\\Nixora K4",
    u"SOFTWARE\\Wow6432Node\\QUOBIX\\ASIO\\Nixora K4",
    u"SOFTWARE\\Wow6432Node\\QUOBIX\\nixorak4mix.ini",
    u"SOFTWARE\\Wow6432Node\\QUOBIX\\Nixora K4",
    u"SOFTWARE\\QUOBIX\\Nixora K4",
    u"SOFTWARE\\Wow6432Node\\QUOBIX\\nixorak4diag.ini",
    u"SOFTWARE\\QUOBIX\\nixorak4diag.ini",
};
inline constexpr char16_t Drivers32Key[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";
inline constexpr std::array<const char16_t*, 2> Drivers32Items = {u"wave", u"midi"};
inline constexpr char16_t DriversDescKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\drivers.desc";
// The package's user-mode drivers, in upper case.
inline constexpr std::array<const char16_t*, 2> UserDriverFiles = {u"NXK4USR.DLL", u"NXK4MID.DLL"};
inline constexpr char16_t MediaClassKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}";
inline constexpr char16_t MediaCategoriesKey[] = u"SYSTEM\\CurrentControlSet\\Control\\MediaCategories";
inline constexpr char16_t MediaCategoriesValue[] = u"QUOBIX_PID";
inline constexpr char16_t PrivateFilePattern[] = u"*k4*.qfw";
inline constexpr std::array<const char16_t*, 3> CommonFiles = {u"nixorak4m.exe", u"nixorak4.SYS", u"nxk4ci.dll"};
inline constexpr char16_t PanelProgram[] = u"nixorak4m.exe";

// The package version as "4.3.3.0" and "4330".
extern const std::string PackageVersionText;
extern const std::string PackageVersionDigitsText;

// The running Windows version's code, taken when the module starts; 11
// when the version cannot be read. 8 and above is Vista or later.
extern uint8_t CiWinVersion;

// The folders, each ending in a backslash; they raise as GetWindowsFolder
// and GetWindowsSystemFolder do.
std::u16string WinPath();
std::u16string Sys64Path();
std::u16string Sys32Path();  // WinPath + "SysWOW64\"
std::u16string DrvPath();    // Sys64Path + "drivers\"

}  // namespace coinst
