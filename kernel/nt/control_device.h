#pragma once
// The control device: a card device opened through the control device
// interface. Its requests arrive through DispatchOwnDevice, with the driver
// mutex held unless the code is one of the unlocked ones.
#include "wdm.h"

struct DeviceHeader;

constexpr ULONG IOCTL_CARD_GET_VERSION = 0xC211E000;
constexpr ULONG IOCTL_CARD_GET_PROPERTY_UNLOCKED = 0xC211E062;
constexpr ULONG IOCTL_CARD_SET_PROPERTY_UNLOCKED = 0xC211E066;

NTSTATUS ControlIoctlDispatch(DeviceHeader* header, PIRP irp, PIO_STACK_LOCATION stack);
