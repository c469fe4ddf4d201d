// WaveCyclic streams: their life, format, state handlers and position.
#include "nt/wave/wave_stream.h"

#include <initializer_list>

#include "channel/channel.h"
#include "channel/channel_ring.h"
#include "channel/wdm_transfer.h"
#include "clock/clock.h"
#include "nt/driver/dispatch.h"
#include "nt/wave/wave_filter.h"
#include "nt/wdm/adapter.h"

namespace {

// The slot is emptied before Release, so code that the last release sets off finds null there, and
// a second call on the same slot does nothing.
template <typename Interface>
void ReleaseInterface(Interface*& slot) {
    if (Interface* held = slot) {
        slot = nullptr;
        held->Release();
    }
}

// The cast relies on OpenPair, which stores a CWaveStream pointer in WdmStream. Null means no
// stream holds the pair.
CWaveStream* StreamOf(const Channel* channel) {
    return channel ? static_cast<CWaveStream*>(channel->WdmStream) : nullptr;
}

bool TransportRuns(const Channel* channel) {
    return channel->Transport && channel->Transport->State == TransportRunning;
}

}  // namespace

CWaveStream::CWaveStream(PUNKNOWN outer_unknown, bool capture) : PcObject(outer_unknown), m_Capture(capture) {}

CWaveStream::~CWaveStream() {
    // A multichannel stream arrives here with m_Channel already null. Otherwise the virtual call
    // resolves to the base version, because the derived part is gone, and closes the single pair.
    // The mutex is dropped at the end of this block, before the releases below.
    if (m_Channel) {
        DriverMutexScope lock;
        StreamCloseChannel(m_Channel);
    }
    // The buffer may go only after the close above: ClosePair detaches the pair, so the channel no
    // longer points into this memory. It must also be freed while the DMA channel is still
    // referenced.
    if (m_DmaChannel) m_DmaChannel->FreeBuffer();
    ReleaseInterface(m_ServiceGroup);
    ReleaseInterface(m_DmaChannel);
    if (CardAdapter* adapter = m_Adapter) {
        m_Adapter = nullptr;
        adapter->NonDelegatingRelease();
    }
    if (CWaveFilter* filter = m_Filter) {
        m_Filter = nullptr;
        filter->NonDelegatingRelease();
    }
    ReleaseInterface(m_Port);
}

PVOID CWaveStream::FindInterface(REFIID interface_id) {
    if (interface_id == IID_IMiniportWaveCyclicStream) return static_cast<IMiniportWaveCyclicStream*>(this);
    return nullptr;
}

// Works in stages: check the format, open the pairs, take the references, then make the service
// group and the DMA buffer. Both out pointers are nulled ahead of the first stage that can fail,
// so the caller finds null there after a later failure.
NTSTATUS CWaveStream::Init(CWaveFilter* filter, PPORTWAVECYCLIC port, ULONG pin, bool capture,
                           const KSDATAFORMAT* format, CardAdapter* adapter, Channel* channel,
                           PSERVICEGROUP* service_group, PDMACHANNEL* dma_channel) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(pin);
    UNREFERENCED_PARAMETER(capture);
    if (!filter || !port || !service_group || !dma_channel) return STATUS_INVALID_PARAMETER;
    *service_group = nullptr;
    *dma_channel = nullptr;
    DriverMutexScope lock;
    if (!channel) return STATUS_UNSUCCESSFUL;
    // This early parse exists to give a format with too many channels its own status,
    // STATUS_INVALID_PARAMETER. A format that does not parse goes on to GetFormatInfo.
    StreamFormatInfo asked{};
    if (ParseStreamFormat(format, &asked) && FitsPairs(asked, channel) == STATUS_INVALID_PARAMETER)
        return STATUS_INVALID_PARAMETER;
    // m_Format has to be filled before the open: OpenPair builds its request from it, and the
    // multichannel stream derives its number of pairs from it.
    if (!NT_SUCCESS(filter->GetFormatInfo(format, channel, &m_Format))) return STATUS_UNSUCCESSFUL;
    // Set before the open because CMultiStream::Pair finds the group through m_Channel; with null
    // there, no pair would be found. The failure path clears it again after the close, which needs
    // it too.
    m_Channel = channel;
    if (const NTSTATUS opened = StreamOpenChannel(channel); !NT_SUCCESS(opened)) {
        StreamCloseChannel(channel);
        m_Channel = nullptr;
        return opened == STATUS_INVALID_PARAMETER ? opened : STATUS_UNSUCCESSFUL;
    }
    filter->NonDelegatingAddRef();
    m_Filter = filter;
    port->AddRef();
    m_Port = port;
    if (adapter) adapter->NonDelegatingAddRef();
    m_Adapter = adapter;

    NTSTATUS status = PcNewServiceGroup(&m_ServiceGroup, nullptr);
    // 60 ms of audio, in the order the integer arithmetic rounds it.
    const ULONG length = m_Format.SampleRate * WaveBufferMilliseconds / 1000 * m_Format.BlockAlign;
    // The length is taken after the open, since OpenPair may have changed the sample rate. At
    // 44,100 Hz with 4-byte frames it is 2646 frames, 10,584 bytes; at 11,025 Hz the 661.5 frames
    // are cut to 661, so the length stays a whole number of frames.
    if (NT_SUCCESS(status))
        status = port->NewMasterDmaChannel(&m_DmaChannel, nullptr, nullptr, length, FALSE, TRUE, DMA_WIDTH(0xFFFFFFFF),
                                           DMA_SPEED(0xFFFFFFFF));
    if (NT_SUCCESS(status)) status = m_DmaChannel->AllocateBuffer(length, nullptr);
    // The pairs stay open here and the filter, port and adapter stay referenced; the destructor
    // undoes those. A DMA channel whose allocation failed is released now, so the destructor does
    // not call FreeBuffer on it.
    if (!NT_SUCCESS(status)) {
        ReleaseInterface(m_DmaChannel);
        ReleaseInterface(m_ServiceGroup);
        return status;
    }
    // Needs the allocated buffer and the final m_Format. The call is virtual, so a multichannel
    // stream binds its opened pairs and not just the primary.
    AttachBuffer();
    // The caller gets a reference of its own to the group, and likewise to the DMA channel below;
    // the stream keeps the ones its destructor releases.
    m_ServiceGroup->AddRef();
    *service_group = m_ServiceGroup;
    m_DmaChannel->AddRef();
    *dma_channel = m_DmaChannel;
    return STATUS_SUCCESS;
}

// ---- Pairs ------------------------------------------------------------------

NTSTATUS CWaveStream::OpenPair(Channel* channel) {
    if (!channel) return STATUS_UNSUCCESSFUL;
    const ULONG saved_query = channel->WdmQuery;
    // WdmQuery is 1 just for the length of ChannelOpen. The earlier value is put back before the
    // result is looked at, so a refused open restores it as well.
    channel->WdmQuery = 1;
    const ChannelOpenRequest request{
        m_Format.Tag, m_Format.Channels, m_Format.SampleRate, m_Format.BytesPerSample, m_Format.BlockAlign, 0};
    ULONG rate = m_Format.SampleRate;
    const LONG opened = ChannelOpen(channel, &request, &rate);
    channel->WdmQuery = saved_query;
    if (opened != 1) return STATUS_UNSUCCESSFUL;
    // ChannelOpen may hand back another rate through this variable. A nonzero one becomes the
    // stream's rate, so the next pairs of a multichannel stream are requested at it.
    if (rate) m_Format.SampleRate = rate;
    // Marks ownership as the last step, so ClosePair passes over a pair whose open was refused.
    channel->WdmStream = this;
    return STATUS_SUCCESS;
}

NTSTATUS CWaveStream::ClosePair(Channel* channel) {
    // A pair this stream does not hold counts as closed. That makes a repeated close harmless and
    // leaves a pair held by another stream alone.
    if (!channel || channel->WdmStream != this) return STATUS_SUCCESS;
    const LONG closed = ChannelClose(channel);
    // The cyclic buffer goes with the stream: the pair no longer names it.
    DetachPair(channel);
    channel->Leader = nullptr;
    channel->WdmStream = nullptr;
    return closed == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CWaveStream::FitsPairs(const StreamFormatInfo& format, Channel* channel) {
    UNREFERENCED_PARAMETER(format);
    UNREFERENCED_PARAMETER(channel);
    return STATUS_SUCCESS;
}

NTSTATUS CWaveStream::StreamOpenChannel(Channel* channel) { return OpenPair(channel); }
NTSTATUS CWaveStream::StreamCloseChannel(Channel* channel) { return ClosePair(channel); }

void CWaveStream::AttachPair(Channel* channel, ULONG offset, ULONG channels) {
    if (!channel || !m_DmaChannel) return;
    PUCHAR base = static_cast<PUCHAR>(m_DmaChannel->SystemAddress());
    const ULONG size = m_DmaChannel->BufferSize();
    const ULONG frame = m_Format.BlockAlign;
    // An offset at or past the frame would place the pair's samples in the next frame. In these
    // cases the pair is detached, so no earlier binding survives.
    if (!base || frame == 0 || size < frame || offset >= frame) {
        DetachPair(channel);
        return;
    }
    // Every pair walks the whole frames of the buffer; its own samples lie
    // `offset` bytes into each.
    channel->ClientBase = base;
    channel->ClientCursor = base;
    // A trailing partial frame is cut off so the wrap falls on a frame boundary: 4096 bytes with
    // 12-byte frames give 4092, or 341 frames.
    channel->ClientSize = size - size % frame;
    channel->ClientStride = frame;
    channel->ClientOffset = offset;
    channel->ClientChannels = channels;
}

void CWaveStream::DetachPair(Channel* channel) {
    channel->ClientBase = channel->ClientCursor = nullptr;
    channel->ClientSize = 0;
    channel->ClientStride = channel->ClientOffset = channel->ClientChannels = 0;
}

void CWaveStream::AttachBuffer() { AttachPair(m_Channel, 0, m_Format.Channels); }

void CWaveStream::ForgetChannel(Channel* channel) {
    // With m_Channel null, SetState merely records the state, SetFormat refuses and GetPosition
    // reports 0.
    if (channel == m_Channel) m_Channel = nullptr;
}

// ---- Format -------------------------------------------------------------------

NTSTATUS CWaveStream::SetFormat(PKSDATAFORMAT DataFormat) {
    PAGED_CODE();
    if (!m_Filter || !m_Channel) return STATUS_UNSUCCESSFUL;
    StreamFormatInfo parsed{};
    if (!ParseStreamFormat(DataFormat, &parsed)) return STATUS_UNSUCCESSFUL;
    DriverMutexScope lock;
    // A locked outside clock runs at its own rate: a format at another one
    // cannot play.
    ClockSource* source = ChannelGetClock(m_Channel);
    // With the clock locked at 48,000 Hz, a 44,100 Hz format is refused. A rate of 0 from the
    // clock is not compared.
    if (source && source->Domain && source->MeasuredRate && source->LockState == ClockLocked) {
        const ULONG running = ClockGetRate(source);
        if (running && running != parsed.SampleRate) return STATUS_UNSUCCESSFUL;
    }
    // Tested under the mutex that SetState also holds, so the stream cannot enter RUN between this
    // test and the change of format.
    if (m_State == KSSTATE_RUN) return STATUS_UNSUCCESSFUL;
    // The filter fills a local copy, so a refused format leaves m_Format as it was.
    StreamFormatInfo info{};
    if (!NT_SUCCESS(m_Filter->GetFormatInfo(DataFormat, m_Channel, &info))) return STATUS_INVALID_PARAMETER;
    m_Format = info;
    ChannelSetRate(m_Channel, info.SampleRate);
    return STATUS_SUCCESS;
}

// ---- State --------------------------------------------------------------------

NTSTATUS CWaveStream::SetState(KSSTATE State) {
    PAGED_CODE();
    DriverMutexScope lock;
    if (m_Channel) {
        switch (State) {
        // After the handler, AttachBuffer puts the client cursor back at the start of the buffer
        // and takes stride and offsets from the current m_Format.
        case KSSTATE_STOP:
            OnStop();
            AttachBuffer();
            break;
        case KSSTATE_ACQUIRE: OnAcquire(); break;
        case KSSTATE_PAUSE: OnPause(); break;
        case KSSTATE_RUN: OnRun(); break;
        }
    }
    // Stored after the handlers have run, because they read m_State as the state being left: the
    // pause handlers act only when it is RUN, and the OnAcquire handlers tell PAUSE from STOP by
    // it.
    m_State = State;
    return STATUS_SUCCESS;
}

void CWaveStream::Reset(Channel* channel) {
    if (!channel) return;
    if (channel->Direction == DirectionOutput)
        OutChannelReset(channel);
    else
        InChannelReset(channel);
}

void CWaveStream::OutputTransfer(Channel* channel) {
    // Goes on for an open channel that is either not prepared yet or prepared but stopped; one
    // already running is left alone.
    if (!channel || !channel->Open || (channel->Prepared && !channel->Stopped)) return;
    const ULONG length = ChannelRingLength(channel);
    // Remembered here because ChannelPrepare below may change Prepared, and the silence count must
    // be adjusted just for a channel that was unprepared on entry.
    const bool was_prepared = channel->Prepared != 0;
    if (!was_prepared) ChannelTransferPending(channel, length);
    ULONG staged = 0;
    if (!TransportRuns(channel)) staged = ChannelStartTransfer(channel);
    if (!was_prepared) {
        ChannelPrepare(channel);
        if (!channel->AsioOwned && channel->Prepared && length) {
            // What the start staged is client data the ring now holds.
            channel->SilenceOwed += staged;
            // Caps the count at one ring: with a length of 1024, 600 owed plus 600 staged makes
            // 1200, which becomes 1024 with the pointer at the ring's start.
            if (channel->SilenceOwed >= length) {
                channel->SilenceOwed = length;
                channel->SilencePointer = channel->RingAddress;
            }
        }
    }
    if (!channel->Stopped) ChannelStart(channel);
}

// An unprepared channel goes through OnTransfer, which stages data before it starts. A channel
// paused while prepared skips that and is started by the second block, keeping what its ring
// holds.
void CWaveStream::OutputRun(Channel* channel) {
    if (!channel) return;
    if (!channel->Prepared) OnTransfer();
    if (channel->Open && channel->Stopped) {
        if (!channel->Prepared) ChannelPrepare(channel);
        ChannelStart(channel);
    }
}

void CWaveStream::OutputPause(Channel* channel) {
    // m_State still holds the state being left, so a pause reached on the way up from ACQUIRE
    // changes nothing.
    if (!channel || m_State != KSSTATE_RUN) return;
    if (channel->Open && !channel->Stopped) {
        if (channel->Prepared)
            ChannelStop(channel);
        else
            channel->Stopped = 1;
    }
}

void CWaveStream::InputRun(Channel* channel) {
    if (!channel) return;
    if (!channel->Prepared) ChannelPrepare(channel);
    if (channel->Stopped) ChannelStart(channel);
}

void CWaveStream::InputPause(Channel* channel) {
    if (!channel || m_State != KSSTATE_RUN) return;
    if (channel->Open && channel->Prepared && !channel->Stopped) ChannelStop(channel);
}

void CWaveStream::InputTransfer(Channel* channel) {
    if (!channel || channel->Prepared) return;
    ChannelPrepare(channel);
    // The channel is prepared in either case, but started here only if its transport is in
    // _Synchron mode and already running. Otherwise the start is left to a later call, such as
    // InputRun.
    if (channel->Transport && channel->Transport->StartStopMode == _Synchron && TransportRuns(channel) &&
        channel->Stopped)
        ChannelStart(channel);
}

void CDawOutStream::OnAcquire() {
    if (m_State == KSSTATE_PAUSE)
        Reset(m_Channel);
    else if (m_State == KSSTATE_STOP)
        OutputPause(m_Channel);
}

void CDawInStream::OnAcquire() {
    // ACQUIRE is passed on the way up from STOP and on the way down from PAUSE; only the way down
    // has something to reset.
    if (m_State == KSSTATE_PAUSE) Reset(m_Channel);
}

// ---- Position -----------------------------------------------------------------

NTSTATUS CWaveStream::GetPosition(PULONG Position) {
    if (!Position) return STATUS_INVALID_PARAMETER;
    // The local copy makes the null test and the reads use the same pointer, as no lock is held
    // here. The result is a byte offset into the cyclic buffer, 0 when no buffer is attached.
    Channel* channel = m_Channel;
    *Position = channel && channel->ClientBase && channel->ClientCursor >= channel->ClientBase
                    ? ULONG(channel->ClientCursor - channel->ClientBase)
                    : 0;
    return STATUS_SUCCESS;
}

// Turns a byte count into time. With 4-byte frames at 44,100 Hz, 17,640 bytes are 4410 frames, and
// 4410 * 226 gives 996,660 units.
NTSTATUS CWaveStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition) {
    if (!PhysicalPosition) return STATUS_INVALID_PARAMETER;
    // Both divisions truncate: 44,100 Hz counts 226 units of 100 ns a frame.
    if (m_Format.BlockAlign && m_Format.SampleRate)
        *PhysicalPosition =
            (*PhysicalPosition / LONGLONG(m_Format.BlockAlign)) * (10000000 / LONGLONG(m_Format.SampleRate));
    return STATUS_SUCCESS;
}

ULONG CWaveStream::SetNotificationFreq(ULONG Interval, PULONG FramingSize) {
    // Bytes that play in Interval milliseconds: 4-byte frames at 44,100 Hz and 10 ms give 1764.
    // The interval itself is accepted unchanged.
    if (FramingSize) *FramingSize = m_Format.BlockAlign * m_Format.SampleRate * Interval / 1000;
    return Interval;
}

void CWaveStream::Silence(PVOID Buffer, ULONG ByteCount) {
    if (!Buffer) return;
    // One-byte PCM samples are unsigned with their midpoint at 0x80; wider ones are signed, so
    // zero is silence.
    RtlFillMemory(Buffer, ByteCount, m_Format.BytesPerSample == 1 ? 0x80 : 0);
}

void CWaveStream::RequestService() {
    if (m_Port && m_ServiceGroup) m_Port->Notify(m_ServiceGroup);
}

// ---- Multichannel ---------------------------------------------------------------

CMultiStream::~CMultiStream() {
    if (!m_Channel) return;
    DriverMutexScope lock;
    StreamCloseChannel(m_Channel);
    // Cleared after the close, which finds the pairs through it. The base destructor then sees
    // null and skips its own close.
    m_Channel = nullptr;
}

Channel* CMultiStream::Pair(ULONG k) const {
    const StreamGroup* group = m_Channel ? m_Channel->MultiGroup : nullptr;
    const ULONG direction = m_Capture ? DirectionInput : DirectionOutput;
    if (!group || k >= group->PairCount[direction] || k >= MaxPairsPerDirection) return nullptr;
    return group->Pairs[direction][k];
}

NTSTATUS CMultiStream::FitsPairs(const StreamFormatInfo& format, Channel* channel) {
    const StreamGroup* group = channel ? channel->MultiGroup : nullptr;
    // Rounds up: 5 channels need 3 pairs, and 0 channels give 0, which is refused. The group comes
    // from the argument because Init asks this before it sets m_Channel.
    const ULONG pairs = (format.Channels + 1) / 2;
    if (!group || pairs < 1 || pairs > group->PairCount[m_Capture ? DirectionInput : DirectionOutput])
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS CMultiStream::StreamOpenChannel(Channel* channel) {
    const StreamGroup* group = channel ? channel->MultiGroup : nullptr;
    const ULONG direction = m_Capture ? DirectionInput : DirectionOutput;
    const ULONG pairs = (m_Format.Channels + 1) / 2;
    if (!group || pairs < 1 || pairs > group->PairCount[direction]) return STATUS_INVALID_PARAMETER;
    for (ULONG k = 0; k < pairs; ++k) {
        // m_Opened grows after each success, so if the third pair fails it is 2 and the close
        // below undoes exactly the first two. A missing pair is null, which OpenPair refuses.
        const NTSTATUS status = OpenPair(Pair(k));
        if (!NT_SUCCESS(status)) {
            StreamCloseChannel(channel);
            return status;
        }
        m_Opened = k + 1;
    }
    // Pairs 2..n move with the first: the deferred pass copies their
    // channels at the first pair's ring place, so the stream's channels
    // stay frame-aligned on the card.
    for (ULONG k = 1; k < pairs; ++k) Pair(k)->Leader = Pair(0);
    return STATUS_SUCCESS;
}

NTSTATUS CMultiStream::StreamCloseChannel(Channel* channel) {
    UNREFERENCED_PARAMETER(channel);
    NTSTATUS result = STATUS_SUCCESS;
    // A failed close does not end the loop, so the remaining pairs are still let go. Zeroing
    // m_Opened afterwards makes a second call do nothing.
    for (ULONG k = 0; k < m_Opened; ++k)
        if (!NT_SUCCESS(ClosePair(Pair(k)))) result = STATUS_UNSUCCESSFUL;
    m_Opened = 0;
    return result;
}

void CMultiStream::AttachBuffer() {
    // Pair k carries channels 2k and 2k + 1 of each frame; the last pair of
    // an odd count carries one, and its second ring stays silent.
    for (ULONG k = 0; k < m_Opened; ++k) {
        const ULONG first = 2 * k;
        // With 5 channels of 3 bytes, pair 1 starts at byte 6 with two channels; pair 2 has first
        // = 4, and 5 > 5 is false, so it takes one channel at byte 12.
        const ULONG channels = m_Format.Channels > first + 1 ? 2 : 1;
        AttachPair(Pair(k), first * m_Format.BytesPerSample, channels);
    }
}

void CMultiStream::PrepareFollowers() {
    // Starts at 1 because the primary is prepared by its own run or transfer path. Followers still
    // prepared after a pause are passed over.
    for (ULONG k = 1; k < m_Opened; ++k)
        if (Channel* pair = Pair(k); pair && !pair->Prepared) ChannelPrepare(pair);
}

void CMultiStream::UnprepareFollowers() {
    for (ULONG k = 1; k < m_Opened; ++k)
        if (Channel* pair = Pair(k); pair && pair->Prepared) ChannelUnprepare(pair);
}

void CMultiOutStream::OnRun() {
    // Followers must be prepared before the primary starts, since from then on the deferred pass
    // may copy their channels at the primary's ring place.
    PrepareFollowers();
    OutputRun(m_Channel);
}

void CMultiOutStream::OnStop() {
    // The reverse of OnRun: the primary is reset first, and then the followers give up their
    // preparation.
    Reset(m_Channel);
    UnprepareFollowers();
}

void CMultiOutStream::OnAcquire() {
    if (m_State == KSSTATE_PAUSE) {
        Reset(m_Channel);
        UnprepareFollowers();
    } else if (m_State == KSSTATE_STOP && m_Channel && m_Channel->Open && !m_Channel->Stopped) {
        if (m_Channel->Prepared)
            ChannelStop(m_Channel);
        else
            m_Channel->Stopped = 1;
    }
}

void CMultiInStream::OnRun() {
    PrepareFollowers();
    InputRun(m_Channel);
}

void CMultiInStream::OnStop() {
    Reset(m_Channel);
    UnprepareFollowers();
}

void CMultiInStream::OnAcquire() {
    if (m_State == KSSTATE_PAUSE) {
        Reset(m_Channel);
        UnprepareFollowers();
    }
}

// ---- The card core's calls --------------------------------------------------------

void WdmStreamRequestService(Channel* channel) {
    // Followers carry the same stream pointer, so without the comparison with the primary a
    // multichannel stream would ask for service once per pair.
    if (CWaveStream* stream = StreamOf(channel); stream && stream->PrimaryChannel() == channel)
        stream->RequestService();
}

void WdmForgetChannel(Channel* channel) {
    if (!channel) return;
    // The stream must be looked up before WdmStream is cleared on the next line, or it would keep
    // a pointer to a channel being freed.
    if (CWaveStream* stream = StreamOf(channel)) stream->ForgetChannel(channel);
    channel->WdmStream = nullptr;
    CardAdapter* adapter = CardAdapter::OfCard(channel->Card);
    if (!adapter) return;
    // The pair may be known to its stereo filter and to the multichannel filter, so both are told.
    // Either can be null.
    for (CSubdevice* subdevice : {adapter->StereoFilter(channel->PairIndex), adapter->MultichannelFilter()})
        if (subdevice) subdevice->ForgetPair(channel);
}
