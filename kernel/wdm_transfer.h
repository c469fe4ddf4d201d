#pragma once
// WDM buffer transfer: copying between the WDM streams' client buffers and
// the card's rings in the card's deferred procedure.
struct CardObject;

// Called by the card's deferred procedure at DISPATCH_LEVEL, under the card
// lock, once per DMA half it serves, after the ASIO notifications.
void CardServiceWdmStreams(CardObject* card);
