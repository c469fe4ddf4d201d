#pragma once
// The card object's life: made per started card by the Windows kernel layer
// with the card's resources, started, refreshed after a power transition,
// powered up and down, checked for interrupts, and released when the card
// stops or goes. All of it runs at PASSIVE_LEVEL under the start mutex or the
// driver mutex.
#include "card/card.h"

struct CardResources {
    PRODUCT_INFO* ProductInfo;  // in the instance's InitStatus
    ULONG InterruptVector;
    ULONG MemoryCount;     // 1 or 2
    PUCHAR MemoryBase[2];  // mapped bases of the first one or two ranges
};

// The driver-wide number of initialised card objects.
extern volatile LONG g_CardObjectCount;

// Builds the static description tables (driver entry).
void InitStaticTables();
// The device-group name: the product name followed by " Single/Multicard".
extern const WCHAR* const DeviceGroupName;

// 1 on success, 0 on any failure; the partly built object stays in the slot
// for ReleaseOsIndependent.
ULONG InitOsIndependent(CardObject** slot, CardObject* previous, CardObject* next, ULONG card_number,
                        const CardResources* resources, CardInstance* instance);
void ReleaseOsIndependent(CardObject** slot);
LONG StartCard(CardObject* card);
ULONG CardRefreshHardware(CardObject* card);
ULONG CardPowerUp(CardObject* card);
void CardPowerDown(CardObject* card);
LONG CardCheckInterrupt(CardObject* card);
ULONG CardInitMidiAndMixer(CardObject* card, CardInstance* instance);
