#pragma once
// Routing and volume stage of the card: the mixer word table, a saved copy of
// the words of the card's mixer window (byte 0x8800 of the first window).
#include "stream.h"

constexpr ULONG MixerWindowOffset = 0x8800;
constexpr ULONG MixerUnity = 0x8000;

struct MixerWordTable {
    ULONG WordCount;  // 256, or 64 on the hardware variant with the small table
    ULONG Saved[256];
};

// Makes the table with every saved and every hardware word at unity.
MixerWordTable* MixerTableCreate(CardObject* card, ULONG word_count);
void MixerTableFree(CardObject* card);
// Writes every saved word back to its hardware word.
void MixerTableWriteAll(CardObject* card);

// Group callbacks run by the card's start and refresh.
void MixerStartCallback(StreamGroup* group);
void MixerRefreshCallback(StreamGroup* group);

// Stores the routes, volumes, mutes and gains of a stream group's pairs
// under the card's key.
void Mixer_SaveSettings(StreamGroup* group);
