// The kernel I/O layer. Notification requests come from operator new (the
// library has no heap routines of its own) and circulate without further
// allocation while the device answers.
#include "kernel_io.h"

#include <atomic>
#include <cstring>
#include <new>

#include "time_stamps.h"

namespace {

// How long the previous completion's callback and re-post took.
std::atomic<uint64_t> g_last_processing_ns{0};

// The fixed part is 104 bytes with Header at offset 88, so the payload room starts right behind
// the request and one block holds both. Returns null when memory runs out instead of throwing.
NotificationRequest* AllocRequest(DWORD payload_bytes) {
    void* memory = ::operator new(sizeof(NotificationRequest) + payload_bytes, std::nothrow);
    if (!memory) return nullptr;
    std::memset(memory, 0, sizeof(NotificationRequest) + payload_bytes);
    return new (memory) NotificationRequest{};
}

// The count pointer is copied out first, since it lives in the block being deleted. The count
// drops last, so a poster that reads zero knows the memory is gone and the slot cleared.
void FreeRequest(NotificationRequest* request) {
    std::atomic<LONG>* outstanding = request->Outstanding;
    if (request->Slot) *request->Slot = nullptr;
    ::operator delete(request);
    if (outstanding) --*outstanding;
}

BOOL PostRead(NotificationRequest* request) {
    std::memset(&request->Overlapped, 0, sizeof request->Overlapped);
    return ReadFileEx(request->Device, &request->Header, request->ReadBytes, &request->Overlapped,
                      NotificationReadDone);
}

}  // namespace

DWORD OpenKernelDevice(const char* path, HANDLE* device) {
    *device = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    return *device == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
}

DWORD CloseKernelDevice(HANDLE* device) {
    if (!CloseHandle(*device)) return GetLastError();
    *device = INVALID_HANDLE_VALUE;
    return ERROR_SUCCESS;
}

DWORD KernelIoctl(HANDLE device, uint32_t function, const void* input, DWORD input_bytes, void* output,
                  DWORD output_bytes, DWORD* returned) {
    // Starts at zero, so a call that fails without reporting a length hands back 0 through
    // returned.
    DWORD bytes = 0;
    const BOOL ok = DeviceIoControl(device, KernelIoctlCode(function, input_bytes, output_bytes),
                                    const_cast<void*>(input), input_bytes, output, output_bytes, &bytes, nullptr);
    if (returned) *returned = bytes;
    return ok ? ERROR_SUCCESS : GetLastError();
}

// A failed allocation skips only that read and is remembered in the result, while a failed post
// with an error code returns at once. Reads posted earlier stay pending either way, so a nonzero
// result does not mean none are; *outstanding tells.
DWORD PostNotificationReads(HANDLE device, DWORD payload_bytes, NotificationCallback callback,
                            std::atomic<LONG>* outstanding, NotificationRequest* slots[kNotificationReads]) {
    DWORD result = ERROR_SUCCESS;
    for (int i = 0; i < kNotificationReads; ++i) {
        if (slots) slots[i] = nullptr;
        NotificationRequest* request = AllocRequest(payload_bytes);
        if (!request) {
            result = ERROR_NOT_ENOUGH_MEMORY;
            continue;
        }
        request->Device = device;
        request->Callback = callback;
        request->Outstanding = outstanding;
        // Counted before posting, so that FreeRequest after a failed post takes back exactly this
        // one.
        if (outstanding) ++*outstanding;
        if (slots) {
            slots[i] = request;
            request->Slot = &slots[i];
        }
        request->ReadBytes = DWORD(sizeof(AsioNotificationHeader)) + payload_bytes;
        request->Header.PayloadSize = payload_bytes;
        if (PostRead(request)) continue;
        FreeRequest(request);
        const DWORD error = GetLastError();
        if (error) return error;
    }
    return result;
}

DWORD RepostNotificationRead(NotificationRequest* request) {
    if (PostRead(request)) return ERROR_SUCCESS;
    // Read before the request is freed, because freeing may change the thread's last error. A last
    // error of 0 becomes ERROR_GEN_FAILURE, so 0 is returned only while the request is alive.
    const DWORD error = GetLastError();
    FreeRequest(request);
    return error ? error : DWORD(ERROR_GEN_FAILURE);
}

VOID WINAPI NotificationReadDone(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    auto* request = reinterpret_cast<NotificationRequest*>(overlapped);
    // Cancelled reads arrive here too, which is how an ending thread's count gets down to zero.
    if (error) {
        FreeRequest(request);
        return;
    }
    uint64_t completed = 0;
    QpcNanoseconds(&completed);
    request->Stamps = {completed, g_last_processing_ns.load(std::memory_order_relaxed)};
    // A read shorter than the header counts as 0 payload bytes; for 0 bytes read, the plain
    // subtraction would wrap to a huge DWORD.
    const DWORD arrived = bytes >= sizeof(AsioNotificationHeader) ? bytes - DWORD(sizeof(AsioNotificationHeader)) : 0;
    // A thread ended inside the host's callback unwinds through here: the
    // request it will not post again goes with it.
    struct FreeUnlessKept {
        NotificationRequest* request;
        ~FreeUnlessKept() {
            if (request) FreeRequest(request);
        }
    } guard{request};
    request->Callback(&request->Stamps, &request->Header, &request->Header + 1, arrived);
    // Disarmed before the re-post, which frees the request itself on failure; the guard would free
    // it a second time.
    guard.request = nullptr;
    // The completed header says what arrived; the next read offers the room again.
    request->Header.PayloadSize = request->ReadBytes - DWORD(sizeof(AsioNotificationHeader));
    if (RepostNotificationRead(request) != ERROR_SUCCESS) return;
    uint64_t now = 0;
    QpcNanoseconds(&now);
    // With completed at 1,000,000 and now at 1,250,000, the next completion reports 250,000 ns.
    g_last_processing_ns.store(now - completed, std::memory_order_relaxed);
}

// FreeRequest clears each slot through the request's own Slot pointer, so a second call finds
// nothing to free.
void FreeOrphanedRequests(NotificationRequest* slots[kNotificationReads]) {
    for (int i = 0; i < kNotificationReads; ++i)
        if (slots[i]) FreeRequest(slots[i]);
}
