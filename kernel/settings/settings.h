#pragma once
// The per-card settings record: defaults, registry persistence under the
// card's key, and application to the card's objects.
#include "card/card.h"
#include "shared/card_config.h"

// Defaults for the fields whose load takes its default from it; every other
// field is zero here (filled by the driver entry).
extern TCardConfig SettingsDefaults;
// One record per card number; an entry is valid from the creation of its
// card object on and is not cleared when the card goes.
extern TCardConfig CardSettingsTable[MaxCards];

void SettingsFillDefaults();
// The card's entry of CardSettingsTable, or null for a number that is not a
// card number.
TCardConfig* CardSettingsEntry(ULONG card_number);
// Builds a card's record: defaults, the product record over the first 20
// bytes, then the values under the card's key.
TCardConfig* CardSettingsBuild(CardObject* card, const PRODUCT_INFO* product);

void CardSettings_Load(CardObject* card, TCardConfig* record);
void HwsSettings_Load(CardObject* card, TCardConfig* record);
void CardSettings_Save(CardObject* card, const TCardConfig* record);
void HwsSettings_Save(CardObject* card, const TCardConfig* record);
void CardSettings_Apply(CardObject* card, const TCardConfig* record);
void HwsSettings_Apply(CardObject* card, const TCardConfig* record);
// prefix + index in decimal + "_" + item, into a string made by OsStringAlloc.
NTSTATUS BuildIndexedValueName(PCWSTR prefix, ULONG index, PCWSTR item, PUNICODE_STRING result);
