// The card's DMA adapter: a PCI bus master with 32-bit addressing, taken
// from the card's physical device object.
#include "dma/dma.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/device_header.h"

namespace {

bool IsPowerOfTwo(ULONG n) { return n != 0 && (n & (n - 1)) == 0; }

PDEVICE_OBJECT CardPdo(const CardObject* card) {
    if (!card->Instance || !card->Instance->Header) return nullptr;
    return card->Instance->Header->Pdo;
}

// The card core needs exactly these three operations of the adapter.
bool AdapterComplete(const DMA_ADAPTER* adapter) {
    const DMA_OPERATIONS* operations = adapter->DmaOperations;
    return operations && operations->PutDmaAdapter && operations->AllocateCommonBuffer && operations->FreeCommonBuffer;
}

}  // namespace

ULONG DmaAdapterCreate(CardObject* card) {
    PAGED_CODE();
    if (!card) return 0;
    if (card->DmaAdapterFlag) return 1;
    if (!IsPowerOfTwo(card->Dma.ChannelCount)) return 0;
    PDEVICE_OBJECT pdo = CardPdo(card);
    if (!pdo) return 0;

    DEVICE_DESCRIPTION description;
    RtlZeroMemory(&description, sizeof description);
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.ScatterGather = FALSE;
    description.Dma32BitAddresses = TRUE;
    description.Dma64BitAddresses = FALSE;
    description.InterfaceType = PCIBus;
    description.MaximumLength = 0xFFFFFFFF;
    ULONG map_registers = 0;
    PDMA_ADAPTER adapter = IoGetDmaAdapter(pdo, &description, &map_registers);
    if (!adapter) return 0;
    if (!AdapterComplete(adapter)) {
        // Without its put-adapter operation an incomplete adapter cannot even
        // be given back; it counts as missing either way.
        if (adapter->DmaOperations && adapter->DmaOperations->PutDmaAdapter)
            adapter->DmaOperations->PutDmaAdapter(adapter);
        return 0;
    }
    card->Dma.Adapter = adapter;
    InterlockedIncrement(&g_Dma32BitCards);
    BuildBufferSizeTable();
    card->DmaAdapterFlag = 1;
    return 1;
}

void DmaAdapterRelease(CardObject* card) {
    PAGED_CODE();
    if (!card) return;
    // Areas still in use (a process kept a view, so they were not freed)
    // keep the adapter that owns them; the unload's leak report shows them.
    for (ULONG i = 0; i < DmaAreaSlots; ++i)
        if (card->Dma.AreaAddress[i] || card->Dma.NewAreaAddress[i]) return;
    if (PDMA_ADAPTER adapter = card->Dma.Adapter) {
        card->Dma.Adapter = nullptr;
        adapter->DmaOperations->PutDmaAdapter(adapter);
    }
    if (card->DmaAdapterFlag) {
        card->DmaAdapterFlag = 0;
        InterlockedDecrement(&g_Dma32BitCards);
        BuildBufferSizeTable();
    }
}
