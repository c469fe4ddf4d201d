#pragma once
// The ASIO driver's only way to the kernel driver: its own handle of the
// ASIO kernel device, I/O controls with the access bits the device's codes
// carry, and three notification reads kept pending with a completion
// routine. Every routine answers a Windows error, 0 for success; none shows
// a message.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "shared/asio_wire.h"
#include "windows.h"

// What a completed notification read hands on: the completion time stamp
// and the processing time of the previous completion (nanoseconds), the
// header and the payload of the read, and the payload bytes that arrived.
struct NotificationStamps {
    uint64_t CompletedNs;
    uint64_t PreviousProcessingNs;
};
typedef void (*NotificationCallback)(const NotificationStamps* stamps, const AsioNotificationHeader* header,
                                     const void* payload, DWORD payload_bytes);

// One pending read. The overlapped record comes first, so the completion
// routine finds its request from the record; the read buffer (header, then
// payload) follows the fixed part.
struct NotificationRequest {
    OVERLAPPED Overlapped;  // zeroed before each read
    HANDLE Device;
    NotificationCallback Callback;
    NotificationStamps Stamps;
    uint32_t ReadBytes;  // header and payload room; the completed header no longer says it
    uint32_t Reserved;
    std::atomic<LONG>* Outstanding;  // the poster's count of its requests alive
    NotificationRequest** Slot;      // the poster's record of this request, cleared when it is freed
    AsioNotificationHeader Header;   // start of the read buffer; PayloadSize holds the room before the first read
    // payload bytes follow
};
static_assert(offsetof(NotificationRequest, Overlapped) == 0);
static_assert(offsetof(NotificationRequest, Device) == 32 && offsetof(NotificationRequest, Callback) == 40);
static_assert(offsetof(NotificationRequest, Stamps) == 48 && offsetof(NotificationRequest, ReadBytes) == 64);
static_assert(offsetof(NotificationRequest, Outstanding) == 72 && offsetof(NotificationRequest, Slot) == 80);
static_assert(offsetof(NotificationRequest, Header) == 88 && sizeof(NotificationRequest) == 104);

constexpr DWORD kNotificationPayloadBytes = sizeof(AsioNotification);
constexpr int kNotificationReads = 3;

DWORD OpenKernelDevice(const char* path, HANDLE* device);
// Closes *device and makes it invalid; a failing close leaves it.
DWORD CloseKernelDevice(HANDLE* device);

// The I/O control code of `function` for a request with these lengths:
// write access with an input, read access with only an output, none else.
constexpr DWORD KernelIoctlCode(uint32_t function, DWORD input_bytes, DWORD output_bytes) {
    return AsioIoctl(function, input_bytes ? 2u : (output_bytes ? 1u : 0u));
}

// A synchronous device control (no overlapped record) on the overlapped
// handle; *returned, when asked for, gets the bytes the device wrote.
DWORD KernelIoctl(HANDLE device, uint32_t function, const void* input, DWORD input_bytes, void* output,
                  DWORD output_bytes, DWORD* returned = nullptr);

// Posts the three notification reads of `payload_bytes` each; their
// completions run on the calling thread, inside its alertable waits.
// *outstanding counts the requests posted and not yet freed (a request is
// freed when its read fails or is cancelled), so the poster can wait until
// every one has come back before it ends; slots[0..2] hold the requests
// alive (null once freed).
DWORD PostNotificationReads(HANDLE device, DWORD payload_bytes, NotificationCallback callback,
                            std::atomic<LONG>* outstanding, NotificationRequest* slots[kNotificationReads]);
// Frees the requests whose reads can no longer complete into their thread
// (it was ended, and the device is closed).
void FreeOrphanedRequests(NotificationRequest* slots[kNotificationReads]);
// Posts a completed request again with the same buffer (failure frees it).
DWORD RepostNotificationRead(NotificationRequest* request);
// The completion routine of the reads.
VOID WINAPI NotificationReadDone(DWORD error, DWORD bytes, LPOVERLAPPED overlapped);
