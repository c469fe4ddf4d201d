#pragma once
// The Windows layer's driver-wide declarations together, for the files that
// use most of them: the driver-wide block, the device header, the card
// instance, device addition and start, and request dispatch and removal.
#include "nt/driver/card_instance.h"
#include "nt/driver/device_header.h"
#include "nt/driver/device_start.h"
#include "nt/driver/dispatch.h"
#include "nt/driver/driver_globals.h"
