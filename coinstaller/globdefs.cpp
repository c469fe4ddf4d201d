/*
 * Builds the card's registry names, the version texts and the system folder paths from a few
 * numbers and system queries. The version texts and the Windows version code are filled in during
 * static initialization, so initializers in other source files must not depend on them.
 */
#include "globdefs.h"

#include <cstdio>

#include "sys_tools.h"

namespace coinst {

namespace {

std::u16string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", unsigned(value));
    return std::u16string(text, text + 4);
}

// The subsystem part puts the device before the vendor: device 1234 and vendor ABCD give
// "VEN_ABCD&DEV_1234&SUBSYS_1234ABCD&REV_".
DeviceIdentity IdentityOf(uint16_t device_id) {
    const std::u16string device = Hex4(device_id);
    const std::u16string vendor = Hex4(CardPciVendorId);
    const std::u16string ven_and_dev = u"VEN_" + vendor + u"&DEV_" + device;
    return {device, ven_and_dev,
            u"SYSTEM\\CurrentControlSet\\ENUM\\PCI\\" + ven_and_dev + u"&SUBSYS_" + device + vendor + u"&REV_"};
}

std::string VersionText(const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, 4, 3, 3, 0);
    return text;
}

uint8_t VersionCodeAtStart() {
    uint8_t code = 11;
    GetWinVersion(code);
    return code;
}

}  // namespace

// Built on the first call, so it is usable even while other statics are still being initialized.
const std::array<DeviceIdentity, 2>& DeviceIdentities() {
    static const std::array<DeviceIdentity, 2> identities = {IdentityOf(CardPciDeviceIdA),
                                                             IdentityOf(CardPciDeviceIdB)};
    return identities;
}

const std::string PackageVersionText = VersionText("%d.%d.%d.%d");
const std::string PackageVersionDigitsText = VersionText("%d%d%d%d");

uint8_t CiWinVersion = VersionCodeAtStart();

std::u16string WinPath() { return GetWindowsFolder() + u"\\"; }
std::u16string Sys64Path() { return GetWindowsSystemFolder() + u"\\"; }
std::u16string Sys32Path() { return WinPath() + u"SysWOW64\\"; }
std::u16string DrvPath() { return Sys64Path() + u"drivers\\"; }

}  // namespace coinst
