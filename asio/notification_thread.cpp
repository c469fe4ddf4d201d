// The notification thread of an interface object: it opens the device
// context itself (the kernel raises this thread's priority while streaming),
// keeps the three notification reads pending and waits alertably, so that
// every completed read becomes a buffer switch on this thread.
#include <cstring>

#include "asio_if.h"

namespace {

constexpr DWORD kStarterWaitMs = 1000;
constexpr DWORD kThreadStackBytes = 4096;
constexpr DWORD kExitPollMs = 100;
constexpr int kExitPolls = 50;
// How long an ending thread waits for its cancelled reads to come back.
constexpr int kDrainPolls = 200;
constexpr DWORD kDrainPollMs = 10;

bool ThreadRunning(HANDLE thread) {
    DWORD code = 0;
    return GetExitCodeThread(thread, &code) && code == STILL_ACTIVE;
}

bool WaitForThreadEnd(HANDLE thread) {
    for (int poll = 0; poll < kExitPolls; ++poll) {
        if (!ThreadRunning(thread)) return true;
        Sleep(kExitPollMs);
    }
    return !ThreadRunning(thread);
}

}  // namespace

DWORD AsioIF::StartNotificationThread(const void* request, DWORD request_bytes) {
    notifier_.thread = nullptr;
    notifier_.thread_id = 0;
    notifier_.reads.store(0);
    notifier_.taken.store(false);
    notifier_.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!notifier_.event) return ERROR_GEN_FAILURE;
    DWORD thread_id = 0;
    notifier_.thread =
        CreateThread(nullptr, kThreadStackBytes, NotificationThreadProc, this, CREATE_SUSPENDED, &thread_id);
    notifier_.thread_id = thread_id;
    if (!notifier_.thread) {
        CloseHandle(notifier_.event);
        notifier_.event = nullptr;
        return ERROR_GEN_FAILURE;
    }
    notifier_.device = device_;
    notifier_.request = request;
    notifier_.request_bytes = request_bytes;
    notifier_.result = ERROR_GEN_FAILURE;
    ResumeThread(notifier_.thread);

    // The thread's one request is bounded, so a late answer is waited for:
    // giving up at the time-out would leave a context that a late thread
    // opened with nobody to close it, and the request it reads freed.
    if (WaitForSingleObject(notifier_.event, kStarterWaitMs) != WAIT_OBJECT_0) {
        const HANDLE either[2] = {notifier_.event, notifier_.thread};
        WaitForMultipleObjects(2, either, FALSE, INFINITE);
    }
    notifier_.taken.store(true);
    const DWORD result = notifier_.result;
    if (result != ERROR_SUCCESS) {
        // The thread ends at once without a context; it must be gone before
        // the object can be.
        WaitForSingleObject(notifier_.thread, INFINITE);
        CloseNotificationThread();
    }
    return result;
}

DWORD WINAPI AsioIF::NotificationThreadProc(LPVOID parameter) {
    auto* self = static_cast<AsioIF*>(parameter);
    NotificationThread& block = self->notifier_;
    Sleep(0);
    DWORD result = KernelIoctl(block.device, IOCTL_ASIO_OPEN_CONTEXT, block.request, block.request_bytes, nullptr, 0);
    if (result == ERROR_SUCCESS) {
        const DWORD posted = PostNotificationReads(block.device, kNotificationPayloadBytes, &AsioIF::OnBufferSwitch,
                                                   &block.reads, block.requests);
        if (block.reads.load() == 0) {
            // No read is pending, so no switch could ever reach the host:
            // the open fails instead of answering success.
            KernelIoctl(block.device, IOCTL_ASIO_CLOSE_CONTEXT, &self->client_, sizeof self->client_, nullptr, 0);
            result = posted != ERROR_SUCCESS ? posted : DWORD(ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    block.result = result;
    SetEvent(block.event);
    // The starter's wait takes the signal; this thread's own wait must not.
    while (!block.taken.load()) Sleep(0);
    if (result != ERROR_SUCCESS) return result;

    while (WaitForSingleObjectEx(block.event, INFINITE, TRUE) == WAIT_IO_COMPLETION) {}
    // Reads still pending would complete into a thread that is gone:
    // cancel them and let their completions free the requests here.
    CancelIo(block.device);
    for (int poll = 0; poll < kDrainPolls && block.reads.load() > 0; ++poll) SleepEx(kDrainPollMs, TRUE);
    return ERROR_SUCCESS;
}

void AsioIF::CloseNotificationThread() {
    if (notifier_.thread) CloseHandle(notifier_.thread);
    if (notifier_.event) CloseHandle(notifier_.event);
    notifier_.thread = nullptr;
    notifier_.event = nullptr;
    notifier_.thread_id = 0;
}

void AsioIF::ShutdownStreaming() {
    stop();
    disposeBuffers();
    if (IoctlHandle(IOCTL_ASIO_CLOSE_CONTEXT) == ERROR_SUCCESS) state_ = DriverListRead;
    if (!notifier_.thread) return;
    SetEvent(notifier_.event);
    if (!WaitForThreadEnd(notifier_.thread)) {
        // Stuck (in the host's callback, say): ended from outside, its reads
        // will complete into no thread.
        notifier_.terminated = TerminateThread(notifier_.thread, 0) != FALSE;
        WaitForThreadEnd(notifier_.thread);
    }
    CloseNotificationThread();
}

void AsioIF::OnBufferSwitch(const NotificationStamps* stamps, const AsioNotificationHeader* header, const void* payload,
                            DWORD payload_bytes) {
    (void)header;
    if (payload_bytes != sizeof(AsioNotification)) return;
    AsioNotification note;
    std::memcpy(&note, payload, sizeof note);
    // The cookie is only a number from the kernel: it names an object only
    // when it is a live one whose notification thread this is.
    auto* self = reinterpret_cast<AsioIF*>(uintptr_t(note.Cookie));
    if (!IsLiveDriver(self) || self->notifier_.thread_id != GetCurrentThreadId()) return;
    // Counted before the state is read: a stop that sees no switch in
    // flight knows that none will call the host.
    ++self->switches_in_flight_;
    struct InFlight {
        std::atomic<int32_t>& count;
        ~InFlight() { --count; }
    } in_flight{self->switches_in_flight_};
    if (self->state_.load() != DriverRunning) return;
    ASIOCallbacks* callbacks = self->callbacks_.load();
    if (!callbacks) return;

    ASIOTime record;
    std::memset(&record, 0, sizeof record);
    uint64_t position = note.SamplePosition, time = note.SystemTimeNs;
    self->smoothing_.Smooth(&position, &time);
    record.timeInfo.sampleRate = ASIOSampleRate(note.SampleRate);
    record.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    std::memcpy(&record.timeInfo.samplePosition, &position, sizeof position);
    std::memcpy(&record.timeInfo.systemTime, &time, sizeof time);
    std::memcpy(record.timeCode.future, &stamps->CompletedNs, sizeof stamps->CompletedNs);
    std::memcpy(record.timeCode.future + 8, &stamps->PreviousProcessingNs, sizeof stamps->PreviousProcessingNs);
    {
        std::lock_guard guard(self->time_lock_);
        self->time_cache_ = record;
        self->time_cache_valid_ = true;
    }
    if (note.RateChanged) record.timeInfo.flags |= kSampleRateChanged;

    const int32_t index = int32_t(note.BufferIndex);
    if (self->time_info_supported_ && callbacks->bufferSwitchTimeInfo)
        callbacks->bufferSwitchTimeInfo(&record, index, ASIOTrue);
    else if (callbacks->bufferSwitch)
        callbacks->bufferSwitch(index, ASIOTrue);
}
