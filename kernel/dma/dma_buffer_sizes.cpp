// The driver-wide table of ASIO buffer sizes. A buffer is half a ring, so
// its size follows from the block limits: 4..256 blocks give 32..2048
// samples. With no card made, the table offers the wider 2..1024 blocks.
#include "dma/dma.h"

AsioBufferSizeTable g_AsioBufferSizes;
volatile LONG g_Dma32BitCards = 0;

namespace {

constexpr ULONG SamplesPerBlockHalf = DmaSamplesPerBlock / 2;  // a buffer is half a ring
constexpr ULONG BlocksMinNoCard = 2;
constexpr ULONG BlocksMaxNoCard = 1024;

}  // namespace

void BuildBufferSizeTable() {
    const bool any_card = g_Dma32BitCards > 0;
    const ULONG min_size = (any_card ? DmaBlocksMin : BlocksMinNoCard) * SamplesPerBlockHalf;
    const ULONG max_size = (any_card ? DmaBlocksMax : BlocksMaxNoCard) * SamplesPerBlockHalf;

    AsioBufferSizeTable& table = g_AsioBufferSizes;
    table.Valid = 0;
    ULONG count = 0;
    table.Entries[count++] = 1;  // the automatic choice
    for (ULONG size = min_size; size <= max_size && count < AsioBufferSizeEntriesMax; size += AsioBufferSizeStep)
        table.Entries[count++] = size;
    table.MinSize = min_size;
    table.MaxSize = max_size;
    table.EntryCount = count;
    table.Valid = 1;
}
