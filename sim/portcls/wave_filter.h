#pragma once
// Inside the port-class stand-in: a filter of a WaveCyclic subdevice, as
// its file object stands for it, and the checks and answers the framework
// makes from the miniport's filter descriptor.
#include <vector>

#include "automation.h"
#include "port_wavecyclic.h"

namespace sim::portcls {

class WaveFilter final : public KsObject, public PoolObject<WaveFilter> {
public:
    // References the port and the miniport; the descriptor is the
    // miniport's, valid while it lives.
    WaveFilter(PortWaveCyclic* port, IMiniportWaveCyclic* miniport, const PCFILTER_DESCRIPTOR* descriptor);
    ~WaveFilter() override;

    NTSTATUS DeviceControl(PIRP irp) override;
    // A pin: the name is KSSTRING_Pin, a backslash, a KSPIN_CONNECT and its
    // KSDATAFORMAT.
    NTSTATUS CreateChild(PIRP irp, PFILE_OBJECT file) override;
    void Cleanup() override { events_.DisableAll(); }
    void Close() override { ReleaseReference(); }

    void Reference() { AddReference(); }
    void Dereference() { ReleaseReference(); }
    PortWaveCyclic* Port() const { return port_; }
    IMiniportWaveCyclic* Miniport() const { return miniport_; }
    const PCFILTER_DESCRIPTOR& Descriptor() const { return *descriptor_; }
    void ReturnInstance(ULONG pin);

private:
    bool TakeInstance(ULONG pin);

    PortWaveCyclic* port_;           // referenced
    IMiniportWaveCyclic* miniport_;  // referenced
    const PCFILTER_DESCRIPTOR* descriptor_;
    std::mutex lock_;
    std::vector<ULONG> instances_;  // open pins of this filter, by pin id
    EnabledEvents events_;
};

// IRP_MJ_CREATE of a WaveCyclic subdevice: asks the miniport for its
// description and puts a filter on the file object.
NTSTATUS OpenWaveFilter(PortWaveCyclic* port, IMiniportWaveCyclic* miniport, PFILE_OBJECT file);

// ---- The framework's pin property set and data formats (filter_pins.cpp) ----

// KSPROPSETID_Pin requests the framework answers from the descriptor
// (pin count, data flow, communication, data ranges, data intersection);
// STATUS_NOT_FOUND for any other request.
NTSTATUS PinProperty(const PCFILTER_DESCRIPTOR& filter, IMiniportWaveCyclic* miniport, const KsBuffers& buffers,
                     ULONG_PTR* information);
// The two ranges name the same major format, subformat and specifier (an
// all-zero GUID on either side matches any).
bool RangesMatch(const KSDATARANGE& a, const KSDATARANGE& b);
// A pin format of `available` bytes: its size covers its header and fits,
// and covers the wave format its specifier places after the header.
// STATUS_INVALID_BUFFER_SIZE when not.
NTSTATUS CheckFormatSize(const KSDATAFORMAT& format, ULONG available);
// The framework's own intersection of an audio range (the WAVEFORMATEX
// specifier) or a range without specifier, when the miniport leaves it.
NTSTATUS DefaultIntersection(const KSDATARANGE& client, const KSDATARANGE& own, ULONG output_size, PVOID output,
                             ULONG* size);

}  // namespace sim::portcls
