#include "card_presence.h"

#include <algorithm>

#include "cfgmgr32.h"
#include "globdefs.h"
#include "text.h"

namespace coinst {

namespace {

// The kernel driver's card control interface class.
GUID CardControlInterface = {0x77B07877, 0xB274, 0x4EB8, {0xA5, 0x0A, 0xC6, 0x5B, 0x89, 0x89, 0x84, 0x59}};

// "\\?\PCI#VEN_...#<instance>#{class}" gives "PCI\VEN_...\<instance>".
std::u16string InstanceOfLink(std::u16string link) {
    if (link.rfind(u"\\\\?\\", 0) == 0) link.erase(0, 4);
    const size_t class_part = link.rfind(u"#{");
    if (class_part != std::u16string::npos) link.resize(class_part);
    for (auto& c : link)
        if (c == u'#') c = u'\\';
    return Upper(link);
}

}  // namespace

std::vector<std::u16string> CardInstancesOnMachine() {
    std::vector<std::u16string> instances;
    ULONG length = 0;
    if (CM_Get_Device_Interface_List_SizeW(&length, &CardControlInterface, nullptr,
                                           CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) != CR_SUCCESS ||
        length == 0)
        return instances;
    std::u16string list(length, u'\0');
    if (CM_Get_Device_Interface_ListW(&CardControlInterface, nullptr, list.data(), length,
                                      CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) != CR_SUCCESS)
        return instances;
    for (size_t at = 0; at < list.size() && list[at] != u'\0';) {
        const size_t end = list.find(u'\0', at);
        const std::u16string instance = InstanceOfLink(list.substr(at, end - at));
        at = end + 1;
        bool ours = false;
        for (const auto& identity : DeviceIdentities())
            if (ContainsNoCase(instance, identity.VenAndDev)) ours = true;
        if (ours && std::find(instances.begin(), instances.end(), instance) == instances.end())
            instances.push_back(instance);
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
