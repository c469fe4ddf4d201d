#include "card_layout.h"

ULONG CardLayoutMultichannel(CardObject* card, const TCardConfig* record) {
    // TODO: the card object's life cycle lays out the multichannel stream
    // group here; until it exists no layout is made and the answer is 0.
    UNREFERENCED_PARAMETER(card);
    UNREFERENCED_PARAMETER(record);
    return 0;
}
