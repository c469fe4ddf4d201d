#include "clock.h"

#include "clock_rate.h"

void CardApplyRateSettings(CardObject* card, const TCardConfig* config) {
    // TODO: the clock part applies the clock settings, the domain's source,
    // the rates and the PCIe buffer size here; until it exists nothing is
    // carried to the hardware.
    UNREFERENCED_PARAMETER(card);
    UNREFERENCED_PARAMETER(config);
}
