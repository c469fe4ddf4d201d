#pragma once
// Which WDM devices of a card are offered, and enabling them.
#include "card/card.h"

NTSTATUS CardSelectWdmDevices(CardObject* card);
NTSTATUS CardSetWdmInterfaces(CardObject* card, ULONG on);
