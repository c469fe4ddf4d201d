#pragma once
// Clock settings, source selection and sample rate of a card.
#include "card.h"

// Carries the clock and rate part of a settings record into the card.
void CardApplyRateSettings(CardObject* card, const TCardConfig* config);
