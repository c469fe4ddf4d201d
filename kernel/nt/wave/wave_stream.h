#pragma once
// WaveCyclic streams: a pin of a wave filter over one stereo pair (the
// stereo filters) or a run of the multichannel group's pairs. The stream
// owns the cyclic buffer the port exchanges with the client, binds it to
// its pairs, and turns the kernel-streaming states into channel
// operations; the card's deferred procedure moves the samples between the
// cyclic buffer and the rings (wdm_transfer.h) and asks the port for
// service through the stream.
//
// Contract: Init, SetFormat (after the format check), SetState and the
// closing at destruction hold the driver mutex; GetPosition,
// NormalizePhysicalPosition, SetNotificationFreq and Silence take no lock
// (the position is read while the deferred procedure may move it).
// RequestService runs at DISPATCH_LEVEL from the deferred procedure.
#include "channel/stream.h"
#include "nt/wave/wave_format.h"
#include "nt/wdm/pc_object.h"

class CardAdapter;
class CWaveFilter;

// The DMA buffer holds this much audio.
constexpr ULONG WaveBufferMilliseconds = 60;

class CWaveStream : public IMiniportWaveCyclicStream, public PcObject {
public:
    CWaveStream(PUNKNOWN outer_unknown, bool capture);
    ~CWaveStream() override;

    PC_DELEGATING_UNKNOWN

    // The filter's NewStream: checks and opens the pairs, makes the service
    // group and the DMA channel with its buffer, and hands both out
    // (referenced). A failure leaves nothing behind.
    NTSTATUS Init(CWaveFilter* filter, PPORTWAVECYCLIC port, ULONG pin, bool capture, const KSDATAFORMAT* format,
                  CardAdapter* adapter, Channel* channel, PSERVICEGROUP* service_group, PDMACHANNEL* dma_channel);

    // IMiniportWaveCyclicStream
    NTSTATUS STDMETHODCALLTYPE SetFormat(PKSDATAFORMAT DataFormat) override;
    ULONG STDMETHODCALLTYPE SetNotificationFreq(ULONG Interval, PULONG FramingSize) override;
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE State) override;
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG Position) override;
    NTSTATUS STDMETHODCALLTYPE NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override;
    void STDMETHODCALLTYPE Silence(PVOID Buffer, ULONG ByteCount) override;

    // Asks the port to service the stream's group. DISPATCH_LEVEL.
    void RequestService();
    // The card is freeing the pair: the stream lets go of it.
    void ForgetChannel(Channel* channel);

    const StreamFormatInfo& Format() const { return m_Format; }
    Channel* PrimaryChannel() const { return m_Channel; }
    ULONG State() const { return m_State; }

protected:
    PVOID FindInterface(REFIID interface_id) override;

    // Whether the stream's pairs can carry the format's channels, asked
    // before the filter's format check: the base's one pair always (the
    // check refuses more than two channels), the multichannel stream
    // STATUS_INVALID_PARAMETER for more pairs than its group has.
    virtual NTSTATUS FitsPairs(const StreamFormatInfo& format, Channel* channel);
    virtual NTSTATUS StreamOpenChannel(Channel* channel);
    virtual NTSTATUS StreamCloseChannel(Channel* channel);
    // The cyclic buffer as the channel's client buffer, pointers at its
    // start.
    virtual void AttachBuffer();
    virtual void OnRun() = 0;
    virtual void OnStop() = 0;
    virtual void OnPause() = 0;
    virtual void OnAcquire() = 0;
    virtual void OnTransfer() = 0;

    // The single-pair open and close.
    NTSTATUS OpenPair(Channel* channel);
    NTSTATUS ClosePair(Channel* channel);
    // The pair takes the cyclic buffer: `channels` (1 or 2) samples from
    // `offset` bytes into each frame of the format's block align.
    void AttachPair(Channel* channel, ULONG offset, ULONG channels);
    static void DetachPair(Channel* channel);
    // The output transfer and the handlers of the stereo variants on one
    // pair.
    void OutputTransfer(Channel* channel);
    void OutputRun(Channel* channel);
    void OutputPause(Channel* channel);
    void InputRun(Channel* channel);
    void InputPause(Channel* channel);
    void InputTransfer(Channel* channel);
    void Reset(Channel* channel);

    CardAdapter* m_Adapter = nullptr;  // referenced
    Channel* m_Channel = nullptr;      // the primary pair
    ULONG m_State = KSSTATE_STOP;
    CWaveFilter* m_Filter = nullptr;         // referenced
    PPORTWAVECYCLIC m_Port = nullptr;        // referenced
    PSERVICEGROUP m_ServiceGroup = nullptr;  // referenced
    PDMACHANNEL m_DmaChannel = nullptr;      // referenced
    StreamFormatInfo m_Format = {};
    bool m_Capture;
};

// Render and capture pins of a stereo filter.
class CDawOutStream final : public CWaveStream {
public:
    explicit CDawOutStream(PUNKNOWN outer_unknown) : CWaveStream(outer_unknown, false) {}

protected:
    void OnRun() override { OutputRun(m_Channel); }
    void OnStop() override { Reset(m_Channel); }
    void OnPause() override { OutputPause(m_Channel); }
    void OnAcquire() override;
    void OnTransfer() override { OutputTransfer(m_Channel); }
};

class CDawInStream final : public CWaveStream {
public:
    explicit CDawInStream(PUNKNOWN outer_unknown) : CWaveStream(outer_unknown, true) {}

protected:
    void OnRun() override { InputRun(m_Channel); }
    void OnStop() override { Reset(m_Channel); }
    void OnPause() override { InputPause(m_Channel); }
    void OnAcquire() override;
    void OnTransfer() override { InputTransfer(m_Channel); }
};

// Render and capture pins of the multichannel filter: ceil(channels / 2)
// consecutive pairs of the group, the first of them the primary.
class CMultiStream : public CWaveStream {
public:
    CMultiStream(PUNKNOWN outer_unknown, bool capture) : CWaveStream(outer_unknown, capture) {}
    // Closes every pair it opened (the base's destructor would reach its
    // own close only).
    ~CMultiStream() override;
    // Pairs of the group that this stream opened.
    ULONG OpenedPairs() const { return m_Opened; }

protected:
    NTSTATUS FitsPairs(const StreamFormatInfo& format, Channel* channel) override;
    NTSTATUS StreamOpenChannel(Channel* channel) override;
    NTSTATUS StreamCloseChannel(Channel* channel) override;
    void AttachBuffer() override;
    // Pairs 2..n: prepared, or unprepared again.
    void PrepareFollowers();
    void UnprepareFollowers();
    Channel* Pair(ULONG k) const;

    ULONG m_Opened = 0;
};

class CMultiOutStream final : public CMultiStream {
public:
    explicit CMultiOutStream(PUNKNOWN outer_unknown) : CMultiStream(outer_unknown, false) {}

protected:
    void OnRun() override;
    void OnStop() override;
    void OnPause() override { OutputPause(m_Channel); }
    void OnAcquire() override;
    void OnTransfer() override { OutputTransfer(m_Channel); }
};

class CMultiInStream final : public CMultiStream {
public:
    explicit CMultiInStream(PUNKNOWN outer_unknown) : CMultiStream(outer_unknown, true) {}

protected:
    void OnRun() override;
    void OnStop() override;
    void OnPause() override { InputPause(m_Channel); }
    void OnAcquire() override;
    void OnTransfer() override { InputTransfer(m_Channel); }
};
