#include "mixer.h"

void Mixer_SaveSettings(StreamGroup* group) {
    // TODO: the routing and volume stage writes each pair's routes, volumes,
    // mutes and gains here; until it exists there is nothing to store.
    UNREFERENCED_PARAMETER(group);
}
