#pragma once
// The control device: a card device opened through the control device
// interface. Its requests arrive through DispatchOwnDevice, with the driver
// mutex held unless the code is one of the unlocked ones.
#include "shared/card_control_wire.h"
#include "wdm.h"

struct CardInstance;
struct DeviceHeader;

NTSTATUS ControlIoctlDispatch(DeviceHeader* header, PIRP irp, PIO_STACK_LOCATION stack);

// The shared blocks and register views a card's control clients left: all
// freed and unmapped (from any process) before the card object goes.
void ReleaseControlResources(CardInstance* instance);
