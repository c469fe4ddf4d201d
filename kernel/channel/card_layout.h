#pragma once
// Layout of a card's multichannel WDM device.
#include "card/card.h"

// 1 when laid out, 0 otherwise.
ULONG CardLayoutMultichannel(CardObject* card, const TCardConfig* record);

// The Windows layer's multichannel filter of the group (its Filter): the
// group laid out anew is taken again (success without a filter, else the
// filter's layout check); the group being freed is let go and the group's
// reference on the filter dropped.
NTSTATUS MultichannelFilterRefresh(StreamGroup* group);
void WdmFilterForgetGroup(StreamGroup* group);
