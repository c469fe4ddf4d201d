// The ASIO device's requests: create, close, read, device control and
// cleanup; the function table of the device controls with the checks every
// function shares; and the statuses the handlers' Windows errors leave as.
//
// Device controls are METHOD_NEITHER: the driver sees the caller's own
// buffers. Each one runs in the caller's thread at PASSIVE_LEVEL; the probes
// and every touch of caller memory lie inside one guarded region, whose
// fault ends the request with the fault's status.
#include "nt/asio/asio.h"
#include "nt/asio/asio_clock.h"
#include "nt/asio/asio_notify.h"
#include "nt/driver/device_header.h"

namespace {

// Windows errors that must reach user mode as themselves: facility
// NTWIN32 (7) carries the code, and user mode's status-to-error
// conversion gives it back.
constexpr NTSTATUS Win32Status(ULONG error) { return NTSTATUS(0xC0070000u | error); }

struct ErrorStatus {
    ULONG Error;
    NTSTATUS Status;
};
constexpr ErrorStatus ErrorStatusTable[] = {
    {AsioOk, STATUS_SUCCESS},
    {AsioErrUnknownFunction, NTSTATUS(0xC00000AF)},  // STATUS_ILLEGAL_FUNCTION
    {AsioErrInvalidHandle, STATUS_INVALID_HANDLE},
    {AsioErrNoMemory, NTSTATUS(0xC0000087)},
    {21, NTSTATUS(0xC00000A3)},                    // not ready: STATUS_DEVICE_NOT_READY
    {AsioErrBufferSize, NTSTATUS(0xC0000004)},     // STATUS_INFO_LENGTH_MISMATCH
    {AsioErrRateRefused, NTSTATUS(0xC0000043)},    // STATUS_SHARING_VIOLATION
    {AsioErrUnknownDevice, NTSTATUS(0xC00000C0)},  // STATUS_DEVICE_DOES_NOT_EXIST
    {AsioErrBadArgument, STATUS_INVALID_PARAMETER},
    {AsioErrNotInThisMode, STATUS_NOT_IMPLEMENTED},
    {AsioErrNothingToDo, NTSTATUS(0xC00000D9)},  // STATUS_PIPE_EMPTY
    {AsioErrNoNotification, STATUS_CONFLICTING_ADDRESSES},
    {AsioErrNoClientList, NTSTATUS(0xC000014C)},  // STATUS_REGISTRY_CORRUPT
    {1056, STATUS_IMAGE_ALREADY_LOADED},          // already running
    {AsioErrNoResources, STATUS_INSUFFICIENT_RESOURCES},
    // The six the ASIO driver tells apart for its messages.
    {AsioErrAlreadyOpen, Win32Status(AsioErrAlreadyOpen)},
    {AsioErrClocksSetup, Win32Status(AsioErrClocksSetup)},
    {AsioErrDeviceClaimed, Win32Status(AsioErrDeviceClaimed)},
    {AsioErrIndexRange, Win32Status(AsioErrIndexRange)},
    {AsioErrPriority, Win32Status(AsioErrPriority)},
    {AsioErrChannelsOpen, Win32Status(AsioErrChannelsOpen)},
};

ULONG CloseClientHandler(AsioCall& call) { return AsioCloseClient(call.Client, call.InputLength); }

// One row per function, in function order. Lengths are minimums; "handle"
// means the input begins with the client's id; "context" that the client
// must have a device context.
struct AsioFunctionRow {
    ULONG Function;
    ULONG InputMinimum;  // 0: no input needed
    ULONG OutputMinimum;
    bool OutputRequired;
    bool Handle;
    bool Context;
    ULONG (*Handler)(AsioCall& call);
};

constexpr ULONG H = sizeof(AsioClientHandle);
constexpr ULONG HandleAndWord = H + 4;

constexpr AsioFunctionRow FunctionTable[] = {
    {IOCTL_ASIO_OPEN_CLIENT, 0, sizeof(AsioClientHandle), true, false, false, AsioOpenClient},
    {IOCTL_ASIO_CLOSE_CLIENT, H, 0, false, true, false, CloseClientHandler},
    {IOCTL_ASIO_GET_DEVICE_LIST, sizeof(AsioDeviceListRequest), 8, true, true, false, AsioGetDeviceListHandler},
    // The handler checks the 48 + 4 x n bytes of the ids.
    {IOCTL_ASIO_OPEN_CONTEXT, AsioOpenContextMinimum, 0, false, true, false, AsioOpenContextHandler},
    {IOCTL_ASIO_CLOSE_CONTEXT, H, 0, false, true, true, AsioCloseContextHandler},
    {IOCTL_ASIO_GET_CHANNELS, H, 8, true, true, false, AsioGetChannelsHandler},
    {IOCTL_ASIO_GET_BUFFER_SIZE, H, sizeof(AsioBufferSizeRange), true, true, true, AsioGetBufferSizeHandler},
    {IOCTL_ASIO_GET_LATENCIES, H, 8, true, true, true, AsioGetLatenciesHandler},
    {IOCTL_ASIO_CAN_SAMPLE_RATE, HandleAndWord, 4, true, true, true, AsioCanSampleRateHandler},
    {IOCTL_ASIO_GET_SAMPLE_RATE, H, 4, true, true, true, AsioGetSampleRateHandler},
    {IOCTL_ASIO_SET_SAMPLE_RATE, HandleAndWord, 0, false, true, true, AsioSetSampleRateHandler},
    {IOCTL_ASIO_GET_CLOCK_SOURCES, HandleAndWord, sizeof(AsioClockSourceRecord), true, true, true,
     AsioGetClockSourcesHandler},
    {IOCTL_ASIO_SET_CLOCK_SOURCE, HandleAndWord, 8, true, true, true, AsioSetClockSourceHandler},
    {IOCTL_ASIO_GET_SAMPLE_POSITION, H, sizeof(AsioSamplePosition), true, true, true, AsioGetSamplePositionHandler},
    {IOCTL_ASIO_GET_CHANNEL_INFO, H, sizeof(AsioChannelInfoRecord), true, true, true, AsioGetChannelInfoHandler},
    // The handler checks one entry per channel.
    {IOCTL_ASIO_CREATE_BUFFERS, sizeof(AsioBufferRequest), sizeof(AsioBufferEntry), true, true, true,
     AsioCreateBuffersHandler},
    {IOCTL_ASIO_DISPOSE_BUFFERS, H, 0, false, true, true, AsioDisposeBuffersHandler},
    {IOCTL_ASIO_START, H, 0, false, true, true, AsioStartHandler},
    {IOCTL_ASIO_STOP, H, 0, false, true, true, AsioStopHandler},
    {IOCTL_ASIO_SET_INPUT_MONITOR, sizeof(AsioInputMonitorRequest), 0, false, true, true, AsioSetInputMonitorHandler},
    {IOCTL_ASIO_GET_GROUP_COUNT, H, 4, true, true, false, AsioGetGroupCountHandler},
    {IOCTL_ASIO_GET_GROUP, HandleAndWord, sizeof(AsioDeviceGroup), true, true, false, AsioGetGroupHandler},
    // As many ids as the output holds.
    {IOCTL_ASIO_GET_GROUP_MEMBERS, HandleAndWord, 0, false, true, false, AsioGetGroupMembersHandler},
    // Any non-empty input (the sender's selection, not read), checked by the
    // handler after the output; no handle.
    {IOCTL_ASIO_GET_BUFFER_SIZE_LIST, 0, 0, false, false, false, AsioGetBufferSizeListHandler},
    {IOCTL_ASIO_OUTPUT_READY, H, 0, false, true, true, AsioOutputReadyHandler},
    {IOCTL_ASIO_CLAIM_DEVICES, AsioOpenContextMinimum, 0, false, true, true, AsioClaimDevicesHandler},
    {IOCTL_ASIO_RELEASE_DEVICES, H, 0, false, true, true, AsioReleaseDevicesHandler},
    {IOCTL_ASIO_GET_CHANNEL_STATES, H, sizeof(AsioChannelStateTable), true, true, false, AsioGetChannelStatesHandler},
    {IOCTL_ASIO_WATCH_CHANNEL_STATES, H + 8, 0, false, true, true, AsioWatchChannelStatesHandler},
};
static_assert(ARRAYSIZE(FunctionTable) == AsioFunctionCount, "one row per function");

constexpr bool RowsInFunctionOrder() {
    for (ULONG i = 0; i < ARRAYSIZE(FunctionTable); ++i)
        if (FunctionTable[i].Function != AsioFunctionBase + i) return false;
    return true;
}
static_assert(RowsInFunctionOrder(), "row i is function 0x800 + i");

// The context of the client, referenced in the context list (null when the
// client has none, or it is being retired).
AsioDeviceContext* ReferenceContext(ListHead* list, AsioClient* client) {
    AsioDeviceContext* wanted = client->Context;
    if (!wanted || !list) return nullptr;
    for (auto* context = static_cast<AsioDeviceContext*>(ListFirstRef(list)); context;) {
        if (context == wanted && context->Owner == client) return context;
        auto* next = static_cast<AsioDeviceContext*>(ListNextRef(list, context));
        ListReleaseItem(list, context);
        context = next;
    }
    return nullptr;
}

// The references a call holds, dropped when it leaves, also by a fault.
class CallReferences {
public:
    explicit CallReferences(AsioCall& call) : call_(call) {}
    ~CallReferences() {
        if (call_.Context && context_list_) ListReleaseItem(context_list_, call_.Context);
        if (call_.Client) ReleaseAsioClient(call_.Client);
    }
    void TakeClient(AsioClient* client) { call_.Client = client; }
    void TakeContext(ListHead* list, AsioDeviceContext* context) {
        context_list_ = list;
        call_.Context = context;
    }
    CallReferences(const CallReferences&) = delete;
    CallReferences& operator=(const CallReferences&) = delete;

private:
    AsioCall& call_;
    ListHead* context_list_ = nullptr;
};

NTSTATUS DispatchCreate(PIO_STACK_LOCATION stack) {
    PAGED_CODE();
    PFILE_OBJECT file = stack->FileObject;
    if (!file) return STATUS_INVALID_PARAMETER;
    auto* handle =
        static_cast<AsioHandleContext*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AsioHandleContext), TagSmall));
    if (!handle) return STATUS_NO_MEMORY;
    RtlZeroMemory(handle, sizeof *handle);
    AsioHandleContextInit(handle, file);
    file->FsContext = handle;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS AsioErrorToStatus(ULONG error) {
    for (const ErrorStatus& row : ErrorStatusTable)
        if (row.Error == error) return row.Status;
    return STATUS_UNSUCCESSFUL;
}

ULONG AsioIoctlSwitch(AsioCall& call, ULONG index) {
    PAGED_CODE();
    if (index >= ARRAYSIZE(FunctionTable)) return AsioErrUnknownFunction;
    const AsioFunctionRow& row = FunctionTable[index];
    CallReferences references(call);

    if (row.InputMinimum != 0) {
        if (!call.Input) return AsioErrBadArgument;
        if (call.InputLength < row.InputMinimum) return AsioErrShortBuffer;
    }
    if (row.Handle) {
        AsioClientHandle handle;
        RtlCopyMemory(&handle, call.Input, sizeof handle);
        AsioClient* client = ReferenceAsioClient(handle, call.File);
        if (!client) return AsioErrInvalidHandle;
        references.TakeClient(client);
    }
    if (row.OutputRequired) {
        if (!call.Output) return AsioErrBadArgument;
        if (call.OutputLength < row.OutputMinimum) return AsioErrShortBuffer;
    }
    // One request of a client at a time, also from overlapped handles; the
    // close takes the lock itself, inside the client mutex.
    AsioClientLockScope serialised(row.Function == IOCTL_ASIO_CLOSE_CLIENT ? nullptr : call.Client);
    if (row.Context) {
        ListHead* contexts = g_AsioContextList;
        AsioDeviceContext* context = ReferenceContext(contexts, call.Client);
        if (!context) return AsioErrInvalidHandle;
        references.TakeContext(contexts, context);
    }
    return row.Handler(call);
}

NTSTATUS AsioDeviceControl(PIRP irp, PIO_STACK_LOCATION stack) {
    PAGED_CODE();
    irp->IoStatus.Information = 0;
    const ULONG index = AsioFunctionOf(stack->Parameters.DeviceIoControl.IoControlCode) - AsioFunctionBase;
    AsioCall call{};
    call.File = stack->FileObject;
    call.Input = static_cast<const UCHAR*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    call.InputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    call.Output = static_cast<UCHAR*>(irp->UserBuffer);
    call.OutputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;

    ULONG error = AsioErrUnknownFunction;
    __try {
        if (irp->RequestorMode != KernelMode) {
            if (call.InputLength) ProbeForRead(call.Input, call.InputLength, 1);
            if (call.OutputLength) ProbeForWrite(call.Output, call.OutputLength, 1);
        }
        error = AsioIoctlSwitch(call, index);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return GetExceptionCode();
    }
    if (error == AsioOk) irp->IoStatus.Information = call.ByteCount;
    return AsioErrorToStatus(error);
}

NTSTATUS AsioDeviceDispatch(DeviceHeader* header, PIRP irp, PIO_STACK_LOCATION stack) {
    UNREFERENCED_PARAMETER(header);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: return DispatchCreate(stack);
    case IRP_MJ_CLOSE: FlushAsioReadQueue(stack->FileObject); return STATUS_SUCCESS;
    case IRP_MJ_READ: return AsioPendRead(irp, stack);
    case IRP_MJ_DEVICE_CONTROL: return AsioDeviceControl(irp, stack);
    case IRP_MJ_CLEANUP:
        if (stack->FileObject) AsioCloseFileClients(stack->FileObject);
        FlushAsioReadQueue(stack->FileObject);
        return STATUS_SUCCESS;
    default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}
