#pragma once
// Inside the stand-in: where a device interface lives in the registry.
// A symbolic link "\??\ROOT#MEDIA#0000#{guid}\ref" (the device instance path
// with '#' for '\', '#', the class GUID in braces, then '\' and the reference
// string if there is one; "\\?\" is accepted for "\??\") belongs to
//   HKLM\SYSTEM\CurrentControlSet\Control\DeviceClasses\{guid}
//       \##?#ROOT#MEDIA#0000#{guid}       the interface key
//           \#ref                          its reference key ("#" alone without one)
//               \Device Parameters         what IoOpenDeviceInterfaceRegistryKey opens
#include <optional>
#include <string>
#include <string_view>

#include "nt/exported.h"
#include "ntdef.h"

namespace sim::nt {

struct DeviceInterfaceKeyPaths {
    std::u16string class_key;      // ...\DeviceClasses\{guid}
    std::u16string interface_key;  // class_key\##?#<instance>#{guid}
    std::u16string reference_key;  // interface_key\#<reference>
};

// The kernel paths of the keys of an interface named by its symbolic link;
// nullopt when the link is not of that form.
std::optional<DeviceInterfaceKeyPaths> DeviceInterfaceKeys(std::u16string_view symbolic_link);

// The symbolic link that IoRegisterDeviceInterface gives an interface:
// "\??\" + instance path with '#' for '\' + "#{guid}" (+ "\" + reference).
// Exported: the registry's tests build the links they open with it.
SIM_EXPORTED std::u16string DeviceInterfaceSymbolicLink(std::u16string_view device_instance_path,
                                                        const GUID& interface_class, std::u16string_view reference);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower-case as in the links the
// PnP manager makes.
std::u16string GuidText(const GUID& guid);

}  // namespace sim::nt
