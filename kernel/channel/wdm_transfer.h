#pragma once
// WDM buffer transfer: copying between the WDM streams' client buffers and
// the card's rings in the card's deferred procedure, and keeping output
// rings silent where no client data belongs.
//
// Contract: everything here runs at DISPATCH_LEVEL under the card lock (the
// deferred procedure, or the WDM stream holding the lock). The WDM stream
// sets a channel's ClientBase, ClientCursor and ClientSize (a whole number
// of frames) before the channel is served; attach, rewind and reset
// (channel_ring.h) run under the driver mutex with the deferred procedure
// idle.
#include "channel/stream.h"

struct CardObject;

// Output rings are as many samples ahead as the lead after a start on an
// idle transport.
constexpr ULONG OutputStartLeadSamples = 36;

// Called by the card's deferred procedure once per DMA half it serves,
// after the ASIO notifications.
void CardServiceWdmStreams(CardObject* card);

// An output channel's share of a pass: `advance` samples the hardware moved.
void OutChannelService(Channel* channel, ULONG advance);

// Silence behind an output channel: at most `samples` of what it owes, at
// its silence pointer. Answers the samples silenced (0 for ASIO-owned).
ULONG ChannelTransferPending(Channel* channel, ULONG samples);

// A WDM stream starts a channel that is not prepared: the ring pointer is
// placed and the first copy made. Answers the samples of lead given.
ULONG ChannelStartTransfer(Channel* channel);

// The WDM stream's side (the Windows layer's WaveCyclic streams): the
// stream that owns the channel asks its port for service once a copy moved
// the client cursor; a channel being freed is forgotten by its stream and
// its filters.
void WdmStreamRequestService(Channel* channel);
void WdmForgetChannel(Channel* channel);
