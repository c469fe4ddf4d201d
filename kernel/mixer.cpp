#include "mixer.h"

#include "card.h"
#include "os.h"

MixerWordTable* MixerTableCreate(CardObject* card, ULONG word_count) {
    if (!card || word_count > 256) return nullptr;
    auto table = static_cast<MixerWordTable*>(OsAllocZeroed(sizeof(MixerWordTable)));
    if (!table) return nullptr;
    table->WordCount = word_count;
    for (ULONG i = 0; i < word_count; ++i) table->Saved[i] = MixerUnity;
    card->Mixer = table;
    MixerTableWriteAll(card);
    return table;
}

void MixerTableFree(CardObject* card) {
    if (card) OsFreePtr(&card->Mixer);
}

void MixerTableWriteAll(CardObject* card) {
    if (!card || !card->Mixer || !card->MixerWindow) return;
    for (ULONG i = 0; i < card->Mixer->WordCount; ++i) WRITE_REGISTER_ULONG(card->MixerWindow + i, card->Mixer->Saved[i]);
}

// TODO: the routing and volume stage writes the pairs' routes and volumes at
// the card's start and after a refresh; until it exists the window keeps the
// words of the table.
void MixerStartCallback(StreamGroup* group) { UNREFERENCED_PARAMETER(group); }
void MixerRefreshCallback(StreamGroup* group) { UNREFERENCED_PARAMETER(group); }

void Mixer_SaveSettings(StreamGroup* group) {
    // TODO: the routing and volume stage writes each pair's routes, volumes,
    // mutes and gains here; until it exists there is nothing to store.
    UNREFERENCED_PARAMETER(group);
}
