#pragma once
// Device start: a card's wave filters, each bound to a WaveCyclic port of
// the framework.
#include "portcls.h"

struct CardObject;
class CardAdapter;
class CSubdevice;

// A port of the class made and bound to the subdevice; with code 1 the
// subdevice is enabled as well. The port's local reference is released in
// every case. PASSIVE_LEVEL.
NTSTATUS CreatePort(REFCLSID class_id, CSubdevice* subdevice, CardAdapter* adapter, LONG code);

// One stereo filter per pair index of the stereo group (input pair i and
// output pair i), and the multichannel filter of the multichannel group,
// each with its WaveCyclic port. The first failure. PASSIVE_LEVEL.
NTSTATUS CreateWaveFilters(CardAdapter* adapter, CardObject* card, LONG code);
