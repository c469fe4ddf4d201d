#pragma once
// Layout of a card's multichannel WDM device.
#include "card/card.h"

// 1 when laid out, 0 otherwise.
ULONG CardLayoutMultichannel(CardObject* card, const TCardConfig* record);
