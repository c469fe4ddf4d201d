#pragma once
// Routing and volume stage of the card.
#include "stream.h"

// Stores the routes, volumes, mutes and gains of a stream group's pairs
// under the card's key.
void Mixer_SaveSettings(StreamGroup* group);
