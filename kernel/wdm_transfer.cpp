#include "wdm_transfer.h"

#include "wdm.h"

// TODO: the WDM transfer copies, for every open WDM channel, the samples the
// hardware moved since the last pass (converting the sample width) and keeps
// unowned output rings silent. Until it exists the WDM streams move no data.
void CardServiceWdmStreams(CardObject* card) { UNREFERENCED_PARAMETER(card); }
