// WaveCyclic pins: a stream of the miniport, its state walked one step at a
// time, and the client's buffers moved through the cyclic buffer at the
// stream's position.
//
// Render: the port keeps the cyclic buffer filled ahead of the play
// position. `ahead` bytes from the play position on hold the client's data
// not played yet; each service the part played since the last one (by the
// stream's GetPosition) is refilled from the client's buffers, and what has
// no data yet is silenced. Capture: each service copies from the last read
// offset up to the record position into the client's buffers. A stream
// request completes when its buffers are wholly written (render) or filled
// (capture).
#include "wave_pin.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "ksmedia.h"

namespace sim::portcls {
namespace {

// The pended stream requests, cancel-safe.
struct PinQueue {
    IO_CSQ csq;  // first: the callbacks get its address
    KSPIN_LOCK lock;
    LIST_ENTRY irps;
};

PinQueue* QueueOf(PIO_CSQ csq) { return reinterpret_cast<PinQueue*>(csq); }

VOID NTAPI QueueInsert(PIO_CSQ csq, PIRP irp) { InsertTailList(&QueueOf(csq)->irps, &irp->Tail.Overlay.ListEntry); }
VOID NTAPI QueueRemove(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); }
PIRP NTAPI QueuePeek(PIO_CSQ csq, PIRP irp, PVOID) {
    PLIST_ENTRY head = &QueueOf(csq)->irps;
    PLIST_ENTRY next = irp ? irp->Tail.Overlay.ListEntry.Flink : head->Flink;
    return next == head ? nullptr : CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
}
VOID NTAPI QueueLock(PIO_CSQ csq, PKIRQL irql) { KeAcquireSpinLock(&QueueOf(csq)->lock, irql); }
VOID NTAPI QueueUnlock(PIO_CSQ csq, KIRQL irql) { KeReleaseSpinLock(&QueueOf(csq)->lock, irql); }
VOID NTAPI QueueCancelled(PIO_CSQ, PIRP irp) { CompleteWith(irp, STATUS_CANCELLED, 0); }

// The stream headers of a stream request.
struct Headers {
    UCHAR* first;
    ULONG stride;
    ULONG count;
    KSSTREAM_HEADER& operator[](ULONG i) const {
        return *reinterpret_cast<KSSTREAM_HEADER*>(first + size_t(i) * stride);
    }
};
Headers HeadersOf(PIRP irp) {
    const KsBuffers buffers = BuffersOf(irp);
    auto* first = static_cast<UCHAR*>(buffers.output);
    const ULONG stride = reinterpret_cast<KSSTREAM_HEADER*>(first)->Size;
    return {first, stride, buffers.output_size / stride};
}

class WavePin final : public PoolServiceSink<WavePin>, public KsObject {
public:
    WavePin(WaveFilter* filter, KSPIN_CONNECT* connect, PKSDATAFORMAT format, BOOLEAN capture)
        : capture_(capture),
          filter_(filter),
          connect_(connect),
          format_(format),
          pin_(connect->PinId),
          events_(&filter->Port()->Events()) {
        filter_->Reference();
        KeInitializeSpinLock(&lock_);
        KeInitializeSpinLock(&queue_.lock);
        InitializeListHead(&queue_.irps);
        IoCsqInitialize(&queue_.csq, QueueInsert, QueueRemove, QueuePeek, QueueLock, QueueUnlock, QueueCancelled);
    }
    ~WavePin() override {
        events_.DisableAll();
        if (format_ != reinterpret_cast<PKSDATAFORMAT>(connect_ + 1)) ExFreePoolWithTag(format_, kPinConnectTag);
        ExFreePoolWithTag(connect_, kPinConnectTag);
        filter_->ReturnInstance(pin_);
        filter_->Dereference();
    }

    // The stream's service group asked for service (the miniport's Notify),
    // up to DISPATCH_LEVEL.
    void STDMETHODCALLTYPE RequestService() override {
        sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "IServiceSink::RequestService (wave pin)");
        Service();
    }

    // Binds the stream the miniport made; false when it gave no usable
    // cyclic buffer.
    bool Attach(PMINIPORTWAVECYCLICSTREAM stream, PDMACHANNEL dma) {
        stream_ = stream;
        dma_ = dma;
        buffer_ = static_cast<UCHAR*>(dma->SystemAddress());
        size_ = dma->BufferSize();
        if (!buffer_ || size_ == 0) return false;
        stream_->Silence(buffer_, size_);
        return true;
    }
    // Takes the caller's reference of the group.
    NTSTATUS JoinGroup(PSERVICEGROUP group) {
        const NTSTATUS status = group->AddMember(this);
        if (NT_SUCCESS(status))
            group_ = group;
        else
            group->Release();
        return status;
    }

    NTSTATUS DeviceControl(PIRP irp) override;
    // The last handle went: the stream is walked down to stop, and what the
    // client still had queued ends even when a step of the walk failed.
    void Cleanup() override {
        SetState(KSSTATE_STOP);
        LIST_ENTRY cancelled;
        InitializeListHead(&cancelled);
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        ResetLocked(&cancelled);
        KeReleaseSpinLock(&lock_, irql);
        CompleteAll(&cancelled, STATUS_CANCELLED);
        events_.DisableAll();
    }
    void Close() override {
        Shutdown();
        Release();
    }
    // The stream is walked down to stop, as at the last handle's cleanup,
    // and what the client had queued ends as removed.
    void SurpriseRemoved() override {
        removed_ = true;
        SetState(KSSTATE_STOP);
        LIST_ENTRY ended;
        InitializeListHead(&ended);
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        ResetLocked(&ended);
        KeReleaseSpinLock(&lock_, irql);
        CompleteAll(&ended, STATUS_DEVICE_REMOVED);
    }
    // Leaves the service group and lets the stream go (a failed open, or
    // the close).
    void Shutdown() {
        if (PSERVICEGROUP group = std::exchange(group_, nullptr)) {
            group->RemoveMember(this);
            group->Release();
        }
        PMINIPORTWAVECYCLICSTREAM stream;
        {
            KIRQL irql;
            KeAcquireSpinLock(&lock_, &irql);
            stream = std::exchange(stream_, nullptr);
            KeReleaseSpinLock(&lock_, irql);
        }
        if (stream) stream->Release();
        if (PDMACHANNEL dma = std::exchange(dma_, nullptr)) dma->Release();
    }

private:
    NTSTATUS OwnProperty(const KsBuffers& buffers, ULONG_PTR* information);
    NTSTATUS DataFormat(ULONG verb, const KsBuffers& buffers, ULONG_PTR* information);
    NTSTATUS SetState(KSSTATE target);
    NTSTATUS QueueStream(PIRP irp);
    void Service();
    // The header being moved, or null when no request waits; finished
    // requests go to `done`. The caller holds lock_.
    KSSTREAM_HEADER* CurrentHeaderLocked(PLIST_ENTRY done);
    void RenderLocked(ULONG position, ULONG advanced, PLIST_ENTRY done);
    void CaptureLocked(ULONG position, PLIST_ENTRY done);
    // Back to the start (stop): the requests it still had go to `done`.
    void ResetLocked(PLIST_ENTRY done);
    void SilenceLocked(ULONG offset, ULONG bytes);
    static void CompleteAll(PLIST_ENTRY done, NTSTATUS status);

    // What the service reads and moves comes first, in as few cache lines
    // as it takes: with a stream on every pair, each pass finds them cold.
    const BOOLEAN capture_;
    KSPIN_LOCK lock_;                             // what the service path moves, up to current_
    PMINIPORTWAVECYCLICSTREAM stream_ = nullptr;  // referenced until Shutdown
    UCHAR* buffer_ = nullptr;
    ULONG size_ = 0;
    KSSTATE state_ = KSSTATE_STOP;
    ULONG last_position_ = 0;
    ULONG offset_ = 0;  // render: where the next byte goes; capture: the next byte to read
    ULONG ahead_ = 0;   // render: bytes written and not played yet
    ULONG header_ = 0;
    ULONG header_offset_ = 0;
    ULONGLONG advanced_total_ = 0;  // the stream's position, in bytes since the stop
    ULONGLONG moved_total_ = 0;     // bytes moved to or from the client since the stop
    PIRP current_ = nullptr;
    Headers headers_{};  // current_'s stream headers

    WaveFilter* filter_;  // referenced
    KSPIN_CONNECT* connect_;
    PKSDATAFORMAT format_;  // in connect_'s block, or a pool block of its own after a change
    const ULONG pin_;
    PDMACHANNEL dma_ = nullptr;      // referenced until Shutdown
    PSERVICEGROUP group_ = nullptr;  // referenced, with this pin a member
    EnabledEvents events_;
    std::atomic<bool> removed_{false};  // the device was surprise-removed
    std::mutex control_;                // state changes and the queueing of requests
    PinQueue queue_;
};

void WavePin::CompleteAll(PLIST_ENTRY done, NTSTATUS status) {
    while (!IsListEmpty(done)) {
        PLIST_ENTRY link = done->Flink;
        RemoveEntryList(link);
        PIRP irp = CONTAINING_RECORD(link, IRP, Tail.Overlay.ListEntry);
        const ULONG_PTR bytes = status == STATUS_SUCCESS ? BuffersOf(irp).output_size : 0;
        CompleteWith(irp, status, bytes);
    }
}

KSSTREAM_HEADER* WavePin::CurrentHeaderLocked(PLIST_ENTRY done) {
    for (;;) {
        if (!current_) {
            current_ = IoCsqRemoveNextIrp(&queue_.csq, nullptr);
            header_ = header_offset_ = 0;
            if (!current_) return nullptr;
            // Read once per request: the service then touches only the
            // header it moves.
            headers_ = HeadersOf(current_);
        }
        while (header_ < headers_.count) {
            KSSTREAM_HEADER& header = headers_[header_];
            if (header_offset_ < (capture_ ? header.FrameExtent : header.DataUsed)) return &header;
            ++header_;
            header_offset_ = 0;
        }
        InsertTailList(done, &current_->Tail.Overlay.ListEntry);
        current_ = nullptr;
    }
}

void WavePin::SilenceLocked(ULONG offset, ULONG bytes) {
    const ULONG first = std::min(bytes, size_ - offset);
    if (first) stream_->Silence(buffer_ + offset, first);
    if (bytes > first) stream_->Silence(buffer_, bytes - first);
}

void WavePin::RenderLocked(ULONG position, ULONG advanced, PLIST_ENTRY done) {
    if (advanced >= ahead_) {
        // Played out (or nothing written yet): the next data goes where the
        // stream plays now.
        ahead_ = 0;
        offset_ = position;
    } else {
        ahead_ -= advanced;
    }
    while (ahead_ < size_) {
        KSSTREAM_HEADER* header = CurrentHeaderLocked(done);
        if (!header) break;
        const ULONG n = std::min({header->DataUsed - header_offset_, size_ - ahead_, size_ - offset_});
        std::memcpy(buffer_ + offset_, static_cast<const UCHAR*>(header->Data) + header_offset_, n);
        offset_ = (offset_ + n) % size_;
        ahead_ += n;
        header_offset_ += n;
        moved_total_ += n;
    }
    // A request whose last bytes just went completes now, not at the next
    // service.
    CurrentHeaderLocked(done);
    SilenceLocked(offset_, size_ - ahead_);
}

void WavePin::CaptureLocked(ULONG position, PLIST_ENTRY done) {
    ULONG available = (position + size_ - offset_) % size_;
    while (available) {
        KSSTREAM_HEADER* header = CurrentHeaderLocked(done);
        if (!header) break;
        const ULONG n = std::min({header->FrameExtent - header_offset_, available, size_ - offset_});
        std::memcpy(static_cast<UCHAR*>(header->Data) + header_offset_, buffer_ + offset_, n);
        offset_ = (offset_ + n) % size_;
        available -= n;
        header_offset_ += n;
        header->DataUsed = header_offset_;
        moved_total_ += n;
    }
    CurrentHeaderLocked(done);
}

void WavePin::Service() {
    LIST_ENTRY done;
    InitializeListHead(&done);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (stream_ && state_ != KSSTATE_STOP) {
        ULONG position = 0;
        stream_->GetPosition(&position);
        if (position >= size_)
            nt::BugCheck(0xC4, "PORTCLS_POSITION_OUTSIDE_BUFFER",
                         "GetPosition answered a position past the cyclic buffer", position, size_);
        const ULONG advanced = (position + size_ - last_position_) % size_;
        last_position_ = position;
        advanced_total_ += advanced;
        if (capture_)
            CaptureLocked(position, &done);
        else
            RenderLocked(position, advanced, &done);
    }
    KeReleaseSpinLock(&lock_, irql);
    CompleteAll(&done, STATUS_SUCCESS);
}

void WavePin::ResetLocked(PLIST_ENTRY done) {
    last_position_ = offset_ = ahead_ = 0;
    advanced_total_ = moved_total_ = 0;
    if (current_) InsertTailList(done, &current_->Tail.Overlay.ListEntry);
    current_ = nullptr;
    while (PIRP irp = IoCsqRemoveNextIrp(&queue_.csq, nullptr)) InsertTailList(done, &irp->Tail.Overlay.ListEntry);
    if (stream_) SilenceLocked(0, size_);
}

// The framework walks the states one step at a time, so the stream sees
// stop, acquire, pause, run and back in order; a step that fails ends the
// walk at the state reached. Before the stream runs, the buffer is filled
// from what the client has sent.
NTSTATUS WavePin::SetState(KSSTATE target) {
    std::lock_guard control(control_);
    if (!stream_) return STATUS_INVALID_DEVICE_STATE;
    while (state_ != target) {
        const KSSTATE next = KSSTATE(state_ < target ? state_ + 1 : state_ - 1);
        if (next == KSSTATE_RUN) Service();
        const NTSTATUS status = stream_->SetState(next);
        if (!NT_SUCCESS(status)) return status;
        LIST_ENTRY cancelled;
        InitializeListHead(&cancelled);
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        state_ = next;
        if (next == KSSTATE_STOP) ResetLocked(&cancelled);
        KeReleaseSpinLock(&lock_, irql);
        CompleteAll(&cancelled, removed_ ? STATUS_DEVICE_REMOVED : STATUS_CANCELLED);
    }
    return STATUS_SUCCESS;
}

NTSTATUS WavePin::QueueStream(PIRP irp) {
    const KsBuffers buffers = BuffersOf(irp);
    if (!buffers.output || buffers.output_size < sizeof(KSSTREAM_HEADER)) return STATUS_INVALID_BUFFER_SIZE;
    const ULONG stride = static_cast<const KSSTREAM_HEADER*>(buffers.output)->Size;
    if (stride < sizeof(KSSTREAM_HEADER) || stride % alignof(KSSTREAM_HEADER) || buffers.output_size % stride)
        return STATUS_INVALID_BUFFER_SIZE;
    const Headers headers = HeadersOf(irp);
    for (ULONG i = 0; i < headers.count; ++i) {
        KSSTREAM_HEADER& header = headers[i];
        if (header.Size != stride) return STATUS_INVALID_BUFFER_SIZE;
        if (!capture_ && header.DataUsed > header.FrameExtent) return STATUS_INVALID_BUFFER_SIZE;
        if (!header.Data && (capture_ ? header.FrameExtent : header.DataUsed)) return STATUS_INVALID_PARAMETER;
        if (capture_) header.DataUsed = 0;
    }
    {
        std::lock_guard control(control_);
        if (!stream_ || state_ == KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
        IoCsqInsertIrp(&queue_.csq, irp, nullptr);
    }
    Service();
    return STATUS_PENDING;
}

// A new format goes to the stream only when the framework's checks of a
// pin format pass; the stream's refusal leaves the pin's format as it was.
NTSTATUS WavePin::DataFormat(ULONG verb, const KsBuffers& buffers, ULONG_PTR* information) {
    if (verb == KSPROPERTY_TYPE_GET) {
        std::lock_guard control(control_);
        *information = format_->FormatSize;
        if (buffers.output_size == 0) return STATUS_BUFFER_OVERFLOW;
        if (buffers.output_size < format_->FormatSize || !buffers.output) {
            *information = 0;
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffers.output, format_, format_->FormatSize);
        return STATUS_SUCCESS;
    }
    if (verb != KSPROPERTY_TYPE_SET) return STATUS_INVALID_DEVICE_REQUEST;
    if (!buffers.output || buffers.output_size < sizeof(KSDATAFORMAT)) return STATUS_INVALID_BUFFER_SIZE;
    auto* format = static_cast<PKSDATAFORMAT>(ExAllocatePoolWithTag(NonPagedPool, buffers.output_size, kPinConnectTag));
    if (!format) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(format, buffers.output, buffers.output_size);
    NTSTATUS status = CheckFormatSize(*format, buffers.output_size);
    if (NT_SUCCESS(status)) {
        status = STATUS_NO_MATCH;
        const KSPIN_DESCRIPTOR& pin = PinAt(filter_->Descriptor(), pin_).KsPinDescriptor;
        for (ULONG i = 0; i < pin.DataRangesCount; ++i)
            if (pin.DataRanges[i] && RangesMatch(*format, *pin.DataRanges[i])) status = STATUS_SUCCESS;
    }
    std::lock_guard control(control_);
    if (NT_SUCCESS(status)) status = stream_ ? stream_->SetFormat(format) : STATUS_INVALID_DEVICE_STATE;
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(format, kPinConnectTag);
        return status;
    }
    if (format_ != reinterpret_cast<PKSDATAFORMAT>(connect_ + 1)) ExFreePoolWithTag(format_, kPinConnectTag);
    format_ = format;
    return STATUS_SUCCESS;
}

NTSTATUS WavePin::OwnProperty(const KsBuffers& buffers, ULONG_PTR* information) {
    const auto* property = static_cast<const KSPROPERTY*>(buffers.input);
    const ULONG verb = property->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
    if (property->Set == KSPROPSETID_Connection && property->Id == KSPROPERTY_CONNECTION_DATAFORMAT)
        return DataFormat(verb, buffers, information);
    if (property->Set == KSPROPSETID_Connection && property->Id == KSPROPERTY_CONNECTION_STATE) {
        if (buffers.output_size < sizeof(KSSTATE) || !buffers.output) return STATUS_BUFFER_TOO_SMALL;
        if (verb == KSPROPERTY_TYPE_GET) {
            KIRQL irql;
            KeAcquireSpinLock(&lock_, &irql);
            const KSSTATE state = state_;
            KeReleaseSpinLock(&lock_, irql);
            std::memcpy(buffers.output, &state, sizeof state);
            *information = sizeof state;
            return STATUS_SUCCESS;
        }
        if (verb != KSPROPERTY_TYPE_SET) return STATUS_INVALID_DEVICE_REQUEST;
        KSSTATE state;
        std::memcpy(&state, buffers.output, sizeof state);
        if (state > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
        return SetState(state);
    }
    if (property->Set == KSPROPSETID_Audio && property->Id == KSPROPERTY_AUDIO_POSITION) {
        if (verb != KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
        if (buffers.output_size < sizeof(KSAUDIO_POSITION) || !buffers.output) return STATUS_BUFFER_TOO_SMALL;
        Service();
        KSAUDIO_POSITION position;
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        // Render: played bytes of the stream (no more than it was sent);
        // capture: recorded bytes. Then how far the client's data reaches.
        position.PlayOffset = capture_ ? advanced_total_ : std::min(advanced_total_, moved_total_);
        position.WriteOffset = moved_total_;
        KeReleaseSpinLock(&lock_, irql);
        std::memcpy(buffers.output, &position, sizeof position);
        *information = sizeof position;
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS WavePin::DeviceControl(PIRP irp) {
    const KsBuffers buffers = BuffersOf(irp);
    const PCFILTER_DESCRIPTOR& filter = filter_->Descriptor();
    const PCAUTOMATION_TABLE* own = PinAt(filter, pin_).AutomationTable;
    AutomationTarget target;
    ULONG instance = 0;
    ULONG_PTR information = 0;
    NTSTATUS status;
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY:
        status = ResolveTarget(filter, buffers, KSPROPERTY_TYPE_TOPOLOGY, own, filter_->Miniport(), stream_, &target,
                               &instance);
        if (NT_SUCCESS(status)) {
            // The connection state and the position are the framework's;
            // the rest goes through the miniport's tables.
            status = target.node == ULONG(-1) ? OwnProperty(buffers, &information) : STATUS_NOT_FOUND;
            if (status == STATUS_NOT_FOUND) status = HandleProperty(target, irp, buffers, instance, &information);
        }
        break;
    case IOCTL_KS_ENABLE_EVENT:
        status = ResolveTarget(filter, buffers, KSEVENT_TYPE_TOPOLOGY, own, filter_->Miniport(), stream_, &target,
                               &instance);
        if (NT_SUCCESS(status)) status = events_.Enable(target, irp, buffers, pin_);
        break;
    case IOCTL_KS_DISABLE_EVENT: status = events_.Disable(irp, buffers); break;
    case IOCTL_KS_WRITE_STREAM:
    case IOCTL_KS_READ_STREAM: {
        const bool read =
            IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode == IOCTL_KS_READ_STREAM;
        status = read == bool(capture_) ? QueueStream(irp) : STATUS_INVALID_DEVICE_REQUEST;
        if (status == STATUS_PENDING) return status;
        break;
    }
    default: status = STATUS_INVALID_DEVICE_REQUEST; break;
    }
    return CompleteWith(irp, status, information);
}

}  // namespace

NTSTATUS OpenWavePin(WaveFilter* filter, PFILE_OBJECT file, KSPIN_CONNECT* connect, PKSDATAFORMAT format) {
    const PCPIN_DESCRIPTOR& descriptor = PinAt(filter->Descriptor(), connect->PinId);
    const BOOLEAN capture = descriptor.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
    WavePin* pin = WavePin::New(NonPagedPool, kWavePinTag, filter, connect, format, capture);
    if (!pin) {
        filter->ReturnInstance(connect->PinId);
        ExFreePoolWithTag(connect, kPinConnectTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    NTSTATUS status =
        filter->Miniport()->NewStream(&stream, nullptr, NonPagedPool, connect->PinId, capture, format, &dma, &group);
    if (NT_SUCCESS(status) && (!stream || !dma)) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        if (stream) stream->Release();
        if (dma) dma->Release();
    } else if (!pin->Attach(stream, dma)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status) && group) status = pin->JoinGroup(std::exchange(group, nullptr));
    if (group) group->Release();
    if (!NT_SUCCESS(status)) {
        pin->Shutdown();
        pin->Release();
        return status;
    }
    file->FsContext = static_cast<KsObject*>(pin);
    return STATUS_SUCCESS;
}

}  // namespace sim::portcls
