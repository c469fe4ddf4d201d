#pragma once
// ASIO buffer-switch notifications: completing the pended reads of ASIO
// clients when every card of their device context has switched halves.
struct CardObject;

// Called by the card's deferred procedure at DISPATCH_LEVEL, under the card
// lock, once for every DMA block it serves: after the transport position is
// taken and before the WDM streams are served.
void AsioBufferSwitchNotify(CardObject* card);
