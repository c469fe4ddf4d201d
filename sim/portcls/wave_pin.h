#pragma once
// Inside the port-class stand-in: a pin of a WaveCyclic filter.
#include "wave_filter.h"

namespace sim::portcls {

// Opens pin connect->PinId (checked by the filter) on the file object: the
// miniport's NewStream with the format, its cyclic buffer silenced, the
// pin a member of the stream's service group. The pin owns `connect` (a
// pool block holding the format) and the pin instance the filter took for
// it from here on, also on failure.
NTSTATUS OpenWavePin(WaveFilter* filter, PFILE_OBJECT file, KSPIN_CONNECT* connect, PKSDATAFORMAT format);

}  // namespace sim::portcls
