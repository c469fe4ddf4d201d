#pragma once
// Test and machine control of device setup (setupapi.h): device information
// sets with their elements, the class-installation parameters of the step
// under way, and failure injection for the co-installer's two reads.
#include <cstdint>
#include <string>

#include "setupapi.h"

namespace sim {

// An empty set (its own installation parameters zeroed, cbSize filled).
HDEVINFO CreateDeviceInfoSet();
// Frees the set and its elements; false when it is not a set.
bool DestroyDeviceInfoSet(HDEVINFO set);
// Adds an element for the device instance ("PCI\VEN_...\..."): installation
// parameters zeroed but cbSize, the class of media devices, DevInst a
// number unique on the machine. Answers the element as setup hands it out
// (cbSize filled).
SP_DEVINFO_DATA AddDeviceInfoElement(HDEVINFO set, const std::u16string& instance_id);
// The instance path of an element of the set, or empty.
std::u16string DeviceInfoElementInstance(HDEVINFO set, const SP_DEVINFO_DATA& element);

// The class-installation parameters of the element's step (a whole record
// beginning with its header, `size` bytes); null clears them.
void SetClassInstallParams(HDEVINFO set, const SP_DEVINFO_DATA& element, const SP_CLASSINSTALL_HEADER* params,
                           uint32_t size);
// The property-change record of DIF_PROPERTYCHANGE for a state change
// (DICS_*), scope global.
void SetPropertyChangeParams(HDEVINFO set, const SP_DEVINFO_DATA& element, DWORD state_change);

// While set to a non-zero code, SetupDiGetDeviceInstallParamsW (or
// SetupDiGetClassInstallParamsW) fails with it as the last error. 0 ends it.
void FailDeviceInstallParamsRead(DWORD error);
void FailClassInstallParamsRead(DWORD error);

// Every set destroyed and the failures ended (at boot of a machine).
void ResetDeviceSetup();

}  // namespace sim
