#pragma once
// Inside the user-mode layer: a device file a process holds through a
// handle, and the requests its threads send through it.
//
// Contract with the I/O manager: a request is an IRP of this layer
// (RequestorMode UserMode, the issuing thread in Tail.Overlay.Thread) with
// this layer's completion routine in the top location. The routine copies
// buffered output back, fills the caller's OVERLAPPED, signals its event and
// keeps the IRP (STATUS_MORE_PROCESSING_REQUIRED); the IRP is freed when
// nobody looks at the request any more, so cancelling a request that
// completes at the same moment never touches a freed IRP.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "event_object.h"
#include "km/io.h"
#include "nt/process_handles.h"
#include "windows.h"

namespace sim::win32 {

class DeviceFile;

struct DeviceRequest {
    DeviceRequest();
    ~DeviceRequest();
    DeviceRequest(const DeviceRequest&) = delete;
    DeviceRequest& operator=(const DeviceRequest&) = delete;

    PIRP irp = nullptr;
    std::shared_ptr<DeviceFile> file;
    PKTHREAD issuer = nullptr;           // referenced
    LPOVERLAPPED overlapped = nullptr;   // the caller's, filled at completion
    std::shared_ptr<EventObject> event;  // the OVERLAPPED's event
    PVOID system_buffer = nullptr;       // pool, freed with the request
    PVOID copy_back = nullptr;           // where buffered output goes at completion
    ULONG copy_back_length = 0;
    PMDL mdl = nullptr;  // the caller's pages, locked until completion
    KEVENT done;         // signalled at completion
    IO_STATUS_BLOCK final{};
    // Called at completion (in the completing context) when the caller's
    // OVERLAPPED is filled: ReadFileEx queues its APC from here.
    std::function<void(const IO_STATUS_BLOCK&)> completion;
};

// What one Win32 call asks of the device.
struct RequestSpec {
    UCHAR major = IRP_MJ_READ;  // IRP_MJ_READ or IRP_MJ_DEVICE_CONTROL
    ULONG code = 0;
    PVOID input = nullptr;
    ULONG input_length = 0;
    PVOID output = nullptr;  // a read's buffer
    ULONG output_length = 0;
    LARGE_INTEGER offset{};
    LPOVERLAPPED overlapped = nullptr;
    std::shared_ptr<EventObject> event;
    bool wait = true;  // false: an overlapped caller gets STATUS_PENDING back
    std::function<void(const IO_STATUS_BLOCK&)> completion;
};

class DeviceFile : public nt::ProcessObject, public std::enable_shared_from_this<DeviceFile> {
public:
    // Adopts the reference of an opened file object.
    DeviceFile(PFILE_OBJECT file, bool overlapped, bool can_read, bool can_write);
    ~DeviceFile() override;
    const char* TypeName() const override { return "File"; }
    void RunDown() override;
    // IRP_MJ_CLEANUP; once no request is in flight, IRP_MJ_CLOSE and the
    // file object goes.
    void Closed() override;

    // The file object, referenced for the caller; null once closed.
    PFILE_OBJECT ReferenceFileObject() const;
    bool overlapped() const { return overlapped_; }
    bool can_read() const { return can_read_; }
    bool can_write() const { return can_write_; }

    // Sends the request and, when spec.wait, waits for it. STATUS_PENDING
    // when left in flight for an overlapped caller; else the final status,
    // with the bytes in *information.
    NTSTATUS Issue(const RequestSpec& spec, ULONG_PTR* information);
    // Cancels the requests in flight that `issuer` sent (every request when null).
    void Cancel(PKTHREAD issuer);
    // The request in flight that fills `overlapped`, or null.
    std::shared_ptr<DeviceRequest> FindInFlight(LPOVERLAPPED overlapped);
    // The completion routine's last word: the request leaves the list.
    std::shared_ptr<DeviceRequest> Finish(DeviceRequest* request);

    // The file's byte offset for requests of a synchronous caller.
    LONGLONG CurrentOffset() const;
    void Advance(ULONG_PTR bytes);

private:
    bool BeginUse();
    void EndUse();

    PFILE_OBJECT file_;
    const bool overlapped_, can_read_, can_write_;
    mutable std::mutex lock_;
    std::condition_variable idle_;
    bool closing_ = false;
    ULONG users_ = 0;  // calls between their start and the request's handover
    std::vector<std::shared_ptr<DeviceRequest>> in_flight_;
};

}  // namespace sim::win32
