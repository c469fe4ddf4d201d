// The mixer word table and the writers of single mixer words. Every change
// writes the saved copy and the hardware word, so a refresh can write the
// whole copy back.
#include "mixer/mixer.h"

#include "card/card.h"
#include "os/os.h"

namespace {

MixerWordTable* ValidTable(CardObject* card) {
    if (!card || !card->Mixer || !card->Mixer->Valid) return nullptr;
    return card->Mixer;
}

void WriteWord(MixerWordTable* table, ULONG index, ULONG value) {
    table->Saved[index] = value;
    if (table->Window) WRITE_REGISTER_ULONG(table->Window + index, value);
}

// The word of an output hardware channel, or none past the output half.
bool OutputWord(const MixerWordTable* table, ULONG output, ULONG* index) {
    if (output >= table->HalfCount) return false;
    *index = table->IndexOffset + output;
    return *index < table->WordCount;
}

// The word of an input hardware channel, or none past the input half.
bool InputWord(const MixerWordTable* table, ULONG input, ULONG* index) {
    if (input >= table->WordCount - table->HalfCount) return false;
    *index = table->IndexOffset + table->HalfCount + input;
    return *index < table->WordCount;
}

}  // namespace

MixerWordTable* MixerTableCreate(CardObject* card, ULONG word_count) {
    if (!card || word_count > MixerMaxWords || word_count < 2) return nullptr;
    auto table = static_cast<MixerWordTable*>(OsAllocZeroed(sizeof(MixerWordTable)));
    if (!table) return nullptr;
    table->Window = card->MixerWindow;
    table->IndexOffset = 0;
    table->WordCount = word_count;
    table->HalfCount = word_count / 2;
    for (ULONG i = 0; i < word_count; ++i) table->Saved[i] = MixerUnity;
    table->Valid = 1;
    card->Mixer = table;
    MixerTableWriteAll(card);
    return table;
}

void MixerTableFree(CardObject* card) {
    if (card) OsFreePtr(&card->Mixer);
}

void MixerTableWriteAll(CardObject* card) {
    if (!card || !card->Mixer || !card->MixerWindow) return;
    for (ULONG i = 0; i < card->Mixer->WordCount; ++i)
        WRITE_REGISTER_ULONG(card->MixerWindow + i, card->Mixer->Saved[i]);
}

ULONG MixerWriteRoute(CardObject* card, ULONG output, LONG source) {
    MixerWordTable* table = ValidTable(card);
    if (!table) return 0;
    if (source < -1 || source >= LONG(2 * card->StereoTotals[DirectionInput])) return 0;
    ULONG index;
    if (!OutputWord(table, output, &index)) return 1;
    ULONG word = table->Saved[index];
    if (source == -1)
        word &= ~MixerRouteInput;
    else
        word = (word & ~MixerSourceMask) | ((ULONG(source) << MixerSourceShift) & MixerSourceMask) | MixerRouteInput;
    WriteWord(table, index, word);
    return 1;
}

ULONG MixerWriteOutputVolume(CardObject* card, TSampleFormat format, ULONG output, ULONG volume) {
    MixerWordTable* table = ValidTable(card);
    if (!table || volume > MixerUnity) return 0;
    // The float data path bypasses the hardware volume.
    if (format == _sf_Float) return 1;
    ULONG index;
    if (!OutputWord(table, output, &index)) return 1;
    WriteWord(table, index, (table->Saved[index] & ~MixerVolumeMask) | volume);
    return 1;
}

ULONG MixerWriteInputGain(CardObject* card, ULONG input, ULONG gain) {
    MixerWordTable* table = ValidTable(card);
    if (!table || gain > MixerUnity) return 0;
    ULONG index;
    if (!InputWord(table, input, &index)) return 1;
    WriteWord(table, index, (table->Saved[index] & ~MixerVolumeMask) | gain);
    return 1;
}
