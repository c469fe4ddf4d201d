#pragma once
// The control device: a card device opened through the control device
// interface. Its requests arrive through DispatchOwnDevice, with the driver
// mutex held unless the code is one of the unlocked ones.
#include "shared/card_control_wire.h"
#include "wdm.h"

struct CardInstance;
struct DeviceHeader;

NTSTATUS ControlIoctlDispatch(DeviceHeader* header, PIRP irp, PIO_STACK_LOCATION stack);

// The shared blocks of a card's control clients, from every handle and
// process: freed, and unmapped from their owners, before the card object
// (which puts the DMA adapter they came from) goes. The register views
// stay: they show the instance's windows, which outlive the card object.
void ReleaseControlBlocks(CardInstance* instance);
// The blocks and the register views, before the instance goes.
void ReleaseControlResources(CardInstance* instance);
