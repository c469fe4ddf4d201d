#include "card_presence.h"

#include <algorithm>

#include "globdefs.h"
#include "reg_key.h"
#include "text.h"

namespace coinst {

// Windows keeps a key below Enum\PCI for every installed device, present
// or not, enabled or not, until the device is removed: "<hardware id>\<instance>".
std::vector<std::u16string> CardInstancesOnMachine() {
    std::vector<std::u16string> instances;
    RegKey pci;
    if (pci.Open(HKEY_LOCAL_MACHINE, EnumPciKey, KEY_READ) != ERROR_SUCCESS) return instances;
    for (const auto& hardware : pci.SubkeyNames()) {
        bool ours = false;
        for (const auto& identity : DeviceIdentities())
            if (StartsWithNoCase(hardware, identity.VenAndDev + u"&")) ours = true;
        if (!ours) continue;
        RegKey devices;
        if (devices.Open(pci.Handle(), hardware, KEY_READ) != ERROR_SUCCESS) continue;
        for (const auto& instance : devices.SubkeyNames())
            instances.push_back(Upper(u"PCI\\" + hardware + u"\\" + instance));
    }
    return instances;
}

bool OtherCardsRemain(const std::u16string& removed) {
    const auto instances = CardInstancesOnMachine();
    if (removed.empty()) return instances.size() > 1;
    const std::u16string upper = Upper(removed);
    return std::any_of(instances.begin(), instances.end(), [&](const std::u16string& i) { return i != upper; });
}

}  // namespace coinst
