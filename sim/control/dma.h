#pragma once
// Test view of DMA adapters: a driver that forgets to put its adapter, or to
// free a common buffer, shows here.
#include <cstddef>

namespace sim {

size_t DmaAdaptersOutstanding();       // got with IoGetDmaAdapter and not yet put
size_t DmaCommonBuffersOutstanding();  // allocated and not yet freed, over all adapters

}  // namespace sim
