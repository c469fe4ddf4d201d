#pragma once
// The card-property handler: numbered card properties carried by the
// control device's get- and set-property requests.
#include "property/ioctl_table.h"

ULONG CardPropertyHandler(CardObject* card, ULONG code, PVOID input, ULONG input_length, PVOID output,
                          ULONG output_length, PULONG reply_length, PULONG handled);
