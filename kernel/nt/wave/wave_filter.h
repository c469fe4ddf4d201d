#pragma once
// The wave filters: a card's stereo pairs and its multichannel group, each
// offered to Windows as a WaveCyclic filter with a render and a capture
// pin. CWaveFilter is what the stereo filter (CDawFilter) and the
// multichannel filter (CMultiChannelFilter) share: port binding and
// initialisation, the descriptor with its rate ranges refreshed, stream
// creation, the format check, the data-range intersection, and the node
// interface behind the driver's volume, mute and channel-configuration
// properties.
//
// Contract: a filter is made and bound to its port by InstallSubdevices,
// registered when Present, initialised by the port at registration. The
// miniport and node methods run at PASSIVE_LEVEL from the framework's
// request handling; those that read the pairs' clocks take the driver
// mutex.
#include "channel/stream.h"
#include "nt/wave/wave_descriptors.h"
#include "nt/wave/wave_format.h"
#include "nt/wdm/node_interface.h"
#include "nt/wdm/subdevice.h"

class CWaveStream;

constexpr ULONG WaveNameChars = 64;

class CWaveFilter : public IMiniportWaveCyclic, public IWaveNodeInterface, public CSubdevice {
public:
    CWaveFilter(PUNKNOWN outer_unknown, CardAdapter* adapter);
    ~CWaveFilter() override;

    PC_DELEGATING_UNKNOWN

    // IMiniport / IMiniportWaveCyclic
    NTSTATUS STDMETHODCALLTYPE GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                     PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                                     PVOID ResultantFormat, PULONG ResultantFormatLength) override;
    NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVECYCLIC Port) override;
    NTSTATUS STDMETHODCALLTYPE NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                         ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                                         PSERVICEGROUP* ServiceGroup) override;

    // IWaveNodeInterface
    NTSTATUS STDMETHODCALLTYPE GetVolume(ULONG node, LONG side, LONG* value) override;
    NTSTATUS STDMETHODCALLTYPE SetVolume(ULONG node, LONG side, LONG value) override;
    NTSTATUS STDMETHODCALLTYPE VolumeRange(ULONG node, KSPROPERTY_STEPPING_LONG* range) override;
    NTSTATUS STDMETHODCALLTYPE GetMute(ULONG node, LONG side, ULONG* value) override;
    NTSTATUS STDMETHODCALLTYPE SetMute(ULONG node, LONG side, ULONG value) override;
    NTSTATUS STDMETHODCALLTYPE GetPinRateRange(ULONG pin, ULONG* minimum, ULONG* maximum, Channel** pair) override;
    // 2 for the stereo filter; the multichannel filter's group's channels.
    ULONG STDMETHODCALLTYPE ChannelCount(ULONG direction) override;
    ULONG STDMETHODCALLTYPE NodeChannelCount(ULONG node) override;
    NTSTATUS STDMETHODCALLTYPE GetChannelConfig(ULONG* config) override;
    NTSTATUS STDMETHODCALLTYPE SetChannelConfig(ULONG config) override;
    PPORTEVENTS STDMETHODCALLTYPE GetPortEvents() override;

    // CSubdevice
    PCWSTR CaptureName() override { return m_CaptureName; }
    PCWSTR RenderName() override { return m_RenderName; }
    BOOLEAN HasCapture() override { return InputPair != nullptr; }
    BOOLEAN HasRender() override { return OutputPair != nullptr; }
    // The names first, then the device interfaces, then the base's
    // registration.
    NTSTATUS EnableSubdevice() override;

    // The reference string and the friendly name; STATUS_UNSUCCESSFUL (or
    // the formatting status) when one does not fit.
    virtual NTSTATUS BuildNames() = 0;
    // The filter's format check: the pin format's wave format read within
    // its size, the rate in the pair's current range, and the pair taking
    // the format; fills `info`. STATUS_UNSUCCESSFUL when not.
    NTSTATUS GetFormatInfo(const KSDATAFORMAT* format, Channel* pair, StreamFormatInfo* info);
    // The node descriptor's kind (WaveNodeKind), 0 for no node of the filter.
    ULONG NodeKind(ULONG node);
    // The pair behind `side` of a node of `direction` (-1: the filter's
    // primary pair of that direction), or null.
    virtual Channel* GetChannel(ULONG direction, LONG side) = 0;
    // The side within the pair that GetChannel answers.
    virtual ULONG SideInPair(LONG side) { return side == 1 ? 1 : 0; }
    // The pairs a node change of every side acts on: k-th of `direction`.
    virtual Channel* GroupPair(ULONG direction, ULONG k) = 0;
    // Init's step that the derived filter adds; its failure fails Init.
    virtual NTSTATUS PrepareInit() { return STATUS_SUCCESS; }
    // A new stream of the variant for the pin direction (one reference).
    virtual NTSTATUS CreateStream(bool capture, PUNKNOWN outer_unknown, POOL_TYPE pool_type, CWaveStream** stream) = 0;
    // The descriptor of this filter, or null (STATUS_UNSUCCESSFUL).
    virtual PCFILTER_DESCRIPTOR* SelectDescriptor() = 0;
    // The data-range intersection (DataRangeIntersection's work).
    NTSTATUS IntersectRange(ULONG pin, const KSDATARANGE* client, const KSDATARANGE* own, ULONG output_size,
                            PVOID output, PULONG output_length);

    // The card is freeing the pair: the filter no longer names it.
    void ForgetPair(const Channel* pair) override;

    PPORTWAVECYCLIC WavePort() const { return m_WavePort; }
    CardObject* Card() const;

    Channel* InputPair = nullptr;
    Channel* OutputPair = nullptr;
    Channel* DefaultPair = nullptr;  // the output pair, else the input pair
    ULONG MasterMute = 0;
    ULONG ChannelConfig = 0;  // speaker mask

protected:
    PVOID FindInterface(REFIID interface_id) override;
    // A pair's name (at most WaveNameChars - 1 characters) into `name`; a
    // longer one leaves it empty, STATUS_UNSUCCESSFUL.
    static NTSTATUS CopyName(PWSTR name, PCWSTR from);

    WCHAR m_CaptureName[WaveNameChars] = {};
    WCHAR m_RenderName[WaveNameChars] = {};

private:
    // The streaming pin's pair (render: output, capture: input), or null.
    Channel* PinPair(ULONG pin);
    const LevelRange* RangeOf(Channel* pair, ULONG direction) const;

    PPORTWAVECYCLIC m_WavePort = nullptr;  // referenced, kept by Init
};

// The driver name that begins every reference string of the driver's
// filters.
inline constexpr WCHAR WaveDriverName[] = u"nixorak4";
inline constexpr WCHAR WaveProductName[] = u"Nixora K4";
