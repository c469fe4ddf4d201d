#pragma once
// The card's DMA adapter, its block area and its DMA engine.
//
// Contract with the callers: the adapter is made once per card by
// InitOsIndependent and released by ReleaseOsIndependent; the block area
// exists from card start (DmaApplyConfig) to teardown. Engine starts and
// stops are counted (DmaRunCount) so that streams, the ASIO layer and power
// transitions share one engine; they run at PASSIVE_LEVEL under the driver
// mutex (a stop may also run inside the card lock), and DmaEngineStart may
// wait, so it is never called inside the card lock.
#include "card/card.h"
#include "os/os.h"

// Block count and allocation step limits of the settings record.
constexpr ULONG DmaBlocksMin = 4;
constexpr ULONG DmaBlocksMax = 256;
constexpr ULONG DmaAllocStepMin = 16;
constexpr ULONG DmaAllocStepMax = 512;

// ---- adapter ----

// 1 when the adapter exists (a second call answers 1 at once); 0 when the
// channel count is 0 or not a power of two, or no complete adapter is had.
ULONG DmaAdapterCreate(CardObject* card);
// Puts the adapter back and uncounts the card as a 32-bit card. The block
// areas must be freed first (DmaFreeCardBlocks).
void DmaAdapterRelease(CardObject* card);

// ---- block area ----

// Clamps a settings record's DMA part in place: channels per slice := the
// card's channel count, DmaNumBlocks into 4..256 and even,
// DmaNumBlocksAllocStep into 16..512. Answers 1.
ULONG DmaValidateConfig(CardObject* card, TPciCfg* config);
// At card start: sizes the area, writes its geometry to the card. 1, or 0
// when the area cannot be had or the card reports hardware errors (unless
// they are ignored).
ULONG DmaApplyConfig(CardObject* card, TPciCfg* config);
// Makes the area hold `capacity` blocks per ring; answers the capacity now in
// force (the old one when the allocation fails or a process has a view).
ULONG DmaAllocateBlocks(CardObject* card, ULONG capacity);
// Frees every area named in the 64 slots (each `bytes_per_area` bytes long,
// as allocated) and clears the slots. Given the card's live slots it leaves
// them alone while a process still has a view, and otherwise clears the
// capacity and block count with them.
void DmaFreeBlockAreas(CardObject* card, ULONGLONG* bus_addresses, PVOID* addresses, ULONG bytes_per_area);
// Sets bit 0 of the words at 0x4, 0x1004 and 0x2004 of the second window
// (when the card has one): done whenever the DMA is configured.
void DmaMarkSecondWindow(CardObject* card);
// The card's live areas, at teardown; 0 (nothing freed) while a process still
// has a view of them.
ULONG DmaFreeCardBlocks(CardObject* card);
// Clamps the count into 4..256 (even), grows the area when needed, and moves
// every ring: the card, the transport and each channel follow.
void DmaSetBlockCount(CardObject* card, ULONG count);
// Tells the card where the area lies and how many blocks a ring has.
void DmaWriteBlockAddresses(CardObject* card);
// Changes the block count of a running card (PASSIVE_LEVEL; takes the driver
// mutex). 1 when done or nothing to do; 0, with nothing changed, while a
// process has a view of the areas.
ULONG DmaReconfigure(CardObject* card, ULONG* block_count);

// Views of the areas in processes: the ASIO layer counts each mapping it
// makes of an area and each one it releases.
void DmaViewMapped(CardObject* card);
void DmaViewsReleased(CardObject* card, ULONG count);

// Releases up to 64 process mappings in order, stopping at the first empty
// slot; 1 when every release succeeded, 0 at the first one that failed (no
// further releases).
constexpr ULONG ProcessMappingSlots = 64;
ULONG UnmapProcessMappings(ProcessMapping** mappings);

// ---- engine ----

// 1, or what DmaWaitReady answered when this start enabled interrupts.
ULONG DmaEngineStart(CardObject* card);
// 1 when this stop turned the engine off, else 0.
ULONG DmaEngineStop(CardObject* card);
// Waits for the DMA-ready bit (200 ms), enables interrupts and busy-waits
// for the first interrupt (250 ms). Answers the first-interrupt flag.
ULONG DmaWaitReady(CardObject* card);
// Disables interrupts and forgets the first interrupt.
void DmaDisableInterrupts(CardObject* card);
// Spins (interlocked reads) until the card's deferred procedure is outside
// the rings and no block is pending: a pass that began before the card was
// held ends within a few passes. False when that did not happen within a
// second (the interrupt machinery is stuck, nothing may touch the rings).
// Any IRQL up to DISPATCH_LEVEL.
bool WaitDeferredIdle(CardObject* card);

// ---- driver-wide ASIO buffer sizes ----

// An ASIO buffer is half a ring: size = block count x 8 samples. Entry 0 is
// the automatic choice (1), then every size from MinSize to MaxSize in steps
// of 16; EntryCount counts the automatic entry.
constexpr ULONG AsioBufferSizeStep = 16;
constexpr ULONG AsioBufferSizeEntriesMax = 1 + (1024 * 8 - 2 * 8) / AsioBufferSizeStep + 1;

struct AsioBufferSizeTable {
    ULONG Valid;
    ULONG MinSize;
    ULONG MaxSize;
    ULONG EntryCount;
    ULONG Entries[AsioBufferSizeEntriesMax];
};

extern AsioBufferSizeTable g_AsioBufferSizes;
// Cards counted with 32-bit DMA addressing (every card made).
extern volatile LONG g_Dma32BitCards;
void BuildBufferSizeTable();
