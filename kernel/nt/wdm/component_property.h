#pragma once
// The one property handler and the one event handler that every
// automation table of the driver's filter descriptors names. Both run at
// PASSIVE_LEVEL from the framework's request handling.
#include "portcls.h"

// The maker's multimedia-manufacturer GUID, answered as Manufacturer of the
// component-id property (the identity user mode shows for the driver's
// devices). A setting: this value is the package's own, not a registered
// maker's; a build for a registered maker puts its GUID here.
// {7A3C1E52-9B4D-4F6A-8E21-5C0D3B9F6A14}
inline constexpr GUID MakerComponentGuid = {
    0x7A3C1E52, 0x9B4D, 0x4F6A, {0x8E, 0x21, 0x5C, 0x0D, 0x3B, 0x9F, 0x6A, 0x14}};

// {55C67541-A384-4FC9-B5D3-20B4E714EDC5}
inline constexpr GUID ProductComponentGuid = {
    0x55C67541, 0xA384, 0x4FC9, {0xB5, 0xD3, 0x20, 0xB4, 0xE7, 0x14, 0xED, 0xC5}};
constexpr ULONG ComponentVersion = 4;
constexpr ULONG ComponentRevision = 33;

NTSTATUS NTAPI ComponentIdProperty(PPCPROPERTY_REQUEST request);
NTSTATUS NTAPI PortEventHandler(PPCEVENT_REQUEST request);
