#pragma once
// Inside the port-class stand-in: a port's bus-master DMA channel over a
// DMA adapter of the adapter device's physical device object.
#include "framework.h"

namespace sim::portcls {

// A channel whose buffer may be up to `maximum_length` bytes, one
// reference held by the caller. The adapter is put
// and any buffer freed when the channel goes.
NTSTATUS NewMasterDmaChannel(PDEVICE_OBJECT pdo, ULONG maximum_length, BOOLEAN dma32, BOOLEAN dma64,
                             PDMACHANNEL* channel);

}  // namespace sim::portcls
