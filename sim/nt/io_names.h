#pragma once
// Inside the stand-in: the object namespace of devices and symbolic links.
// Names compare case-insensitively; "\DosDevices\" is an alias of "\??\".
#include <string>

#include "km/io.h"
#include "ntstatus.h"

namespace sim::nt {

std::u16string ToName(PCUNICODE_STRING name);
// False when the name is taken (by a device or a link).
bool InsertDeviceName(const std::u16string& name, PDEVICE_OBJECT device);
void RemoveDeviceName(PDEVICE_OBJECT device);
bool InsertLinkName(const std::u16string& link, const std::u16string& target);
bool RemoveLinkName(const std::u16string& link);

}  // namespace sim::nt
