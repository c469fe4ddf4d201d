// The control device's request handler: version, the card's settings
// record, a hardware refresh, DMA-capable blocks shared with the calling
// process, views of the card's register windows, and the functions of the
// driver-wide handler table (the card properties among them).
//
// Every code but the version and the two unlocked property codes runs
// under the driver mutex (DispatchOwnDevice), and so do cleanup and close;
// the block and view lists are touched only there.
//
// Blocks and views belong to the control handle that made them, in the
// process that made them: only that handle reaches them (the ids in a
// descriptor can be guessed, the handle cannot), and its cleanup, which the
// end of its process also brings, releases what it left.
#include "nt/driver/control_device.h"

#include "card/card.h"
#include "card/card_dma.h"
#include "card/card_life.h"
#include "flash/fw_upload.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/device_header.h"
#include "os/os.h"
#include "property/ioctl_table.h"
#include "settings/settings.h"

namespace {

constexpr ULONG TagSharedBlock = PoolTag("SHMB");

// The handle and process a block or view belongs to. The file object is
// compared, never followed: the handle's cleanup removes every entry that
// names it before the object can go.
struct Owner {
    PFILE_OBJECT Handle;
    ULONG64 ProcessId;
};

// A block of the card's DMA adapter, shared with the process that made it.
struct SharedBlock {
    LIST_ENTRY Links;
    ULONG Size;
    PHYSICAL_ADDRESS Bus;
    PVOID Kernel;
    PDMA_ADAPTER Adapter;  // the one it came from, and goes back to
    ProcessMapping* View;  // the owner's view, null when none
    ULONG64 BlockId;
    Owner By;
};

// A view of one of the card's register windows in a process.
struct RegisterView {
    LIST_ENTRY Links;
    ProcessMapping* View;
    Owner By;
};

// Block ids are never reused, so a stale descriptor cannot name a newer
// block.
volatile LONG64 g_LastBlockId = 0;

ULONG64 CallerId() { return ULONG64(ULONG_PTR(PsGetCurrentProcessId())); }

Owner CallerOf(PIO_STACK_LOCATION stack) { return {stack->FileObject, CallerId()}; }

bool SameOwner(const Owner& a, const Owner& b) { return a.Handle == b.Handle && a.ProcessId == b.ProcessId; }

template <typename Record>
Record* RecordOf(PLIST_ENTRY entry) {
    return CONTAINING_RECORD(entry, Record, Links);
}

void EnsureLists(CardInstance* instance) {
    if (!instance->SharedBlocks.Flink) InitializeListHead(&instance->SharedBlocks);
    if (!instance->RegisterViews.Flink) InitializeListHead(&instance->RegisterViews);
}

// The caller's block that the descriptor names; a block of another handle
// is not found, whatever ids the descriptor carries.
SharedBlock* FindBlock(CardInstance* instance, const SharedBlockDescriptor& descriptor, const Owner& caller) {
    EnsureLists(instance);
    for (PLIST_ENTRY entry = instance->SharedBlocks.Flink; entry != &instance->SharedBlocks; entry = entry->Flink) {
        SharedBlock* block = RecordOf<SharedBlock>(entry);
        if (block->BlockId == descriptor.BlockId && block->By.ProcessId == descriptor.OwnerId &&
            SameOwner(block->By, caller))
            return block;
    }
    return nullptr;
}

PDMA_ADAPTER AdapterOf(CardObject* card) { return card->Dma.Adapter; }

// Unmaps the owner's view (attached to the owner when the release runs in
// another process), then gives the memory back to its adapter.
void FreeBlock(SharedBlock* block) {
    if (block->View) OsReleaseProcessMapping(&block->View);
    block->Adapter->DmaOperations->FreeCommonBuffer(block->Adapter, block->Size, block->Bus, block->Kernel, FALSE);
    RemoveEntryList(&block->Links);
    ExFreePoolWithTag(block, TagSharedBlock);
}

void FreeView(RegisterView* view) {
    OsReleaseProcessMapping(&view->View);
    RemoveEntryList(&view->Links);
    ExFreePoolWithTag(view, TagSharedBlock);
}

// A control request always comes with its handle's file object: null
// names every handle.
constexpr PFILE_OBJECT EveryHandle = nullptr;

bool HeldBy(const Owner& owner, PFILE_OBJECT handle) { return handle == EveryHandle || owner.Handle == handle; }

void FreeBlocksOf(CardInstance* instance, PFILE_OBJECT handle) {
    EnsureLists(instance);
    for (PLIST_ENTRY entry = instance->SharedBlocks.Flink; entry != &instance->SharedBlocks;) {
        SharedBlock* block = RecordOf<SharedBlock>(entry);
        entry = entry->Flink;
        if (HeldBy(block->By, handle)) FreeBlock(block);
    }
}

void FreeViewsOf(CardInstance* instance, PFILE_OBJECT handle) {
    EnsureLists(instance);
    for (PLIST_ENTRY entry = instance->RegisterViews.Flink; entry != &instance->RegisterViews;) {
        RegisterView* view = RecordOf<RegisterView>(entry);
        entry = entry->Flink;
        if (HeldBy(view->By, handle)) FreeView(view);
    }
}

// The input record of a request (buffered requests share the system buffer
// between input and output); false when the input is not exactly one.
template <typename Record>
bool ReadInput(PIRP irp, ULONG input_length, Record* record) {
    if (input_length != sizeof *record || !irp->AssociatedIrp.SystemBuffer) return false;
    RtlCopyMemory(record, irp->AssociatedIrp.SystemBuffer, sizeof *record);
    return true;
}

NTSTATUS AllocShared(CardInstance* instance, CardObject* card, PIRP irp, PIO_STACK_LOCATION stack, ULONG in,
                     ULONG out) {
    SharedBlockDescriptor descriptor;
    if (!ReadInput(irp, in, &descriptor)) return STATUS_INVALID_PARAMETER;
    if (out != sizeof descriptor) return STATUS_BUFFER_TOO_SMALL;
    if (descriptor.Size == 0) return STATUS_INVALID_PARAMETER;
    PDMA_ADAPTER adapter = AdapterOf(card);
    if (!adapter) return STATUS_NO_MEMORY;
    auto* block = static_cast<SharedBlock*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SharedBlock), TagSharedBlock));
    if (!block) return STATUS_NO_MEMORY;
    RtlZeroMemory(block, sizeof *block);
    block->Size = descriptor.Size;
    block->Adapter = adapter;
    block->Kernel = adapter->DmaOperations->AllocateCommonBuffer(adapter, block->Size, &block->Bus, FALSE);
    if (!block->Kernel) {
        ExFreePoolWithTag(block, TagSharedBlock);
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(block->Kernel, block->Size);
    // A block its caller cannot reach is of no use: without the view the
    // allocation fails as a whole.
    block->View = OsMapToProcess(block->Kernel, block->Size, PAGE_READWRITE);
    if (!block->View) {
        adapter->DmaOperations->FreeCommonBuffer(adapter, block->Size, block->Bus, block->Kernel, FALSE);
        ExFreePoolWithTag(block, TagSharedBlock);
        return STATUS_NO_MEMORY;
    }
    block->BlockId = ULONG64(InterlockedIncrement64(&g_LastBlockId));
    block->By = CallerOf(stack);
    EnsureLists(instance);
    InsertTailList(&instance->SharedBlocks, &block->Links);

    descriptor.UserAddress = block->View->UserAddress;
    descriptor.LogicalAddress = ULONG64(block->Bus.QuadPart);
    descriptor.BlockId = block->BlockId;
    descriptor.OwnerId = block->By.ProcessId;
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &descriptor, sizeof descriptor);
    irp->IoStatus.Information = sizeof descriptor;
    return STATUS_SUCCESS;
}

NTSTATUS FreeShared(CardInstance* instance, PIRP irp, PIO_STACK_LOCATION stack, ULONG in) {
    SharedBlockDescriptor descriptor;
    if (!ReadInput(irp, in, &descriptor)) return STATUS_INVALID_PARAMETER;
    SharedBlock* block = FindBlock(instance, descriptor, CallerOf(stack));
    if (!block) return STATUS_INVALID_PARAMETER;
    FreeBlock(block);
    descriptor.BlockId = 0;
    descriptor.LogicalAddress = 0;
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &descriptor, sizeof descriptor);
    return STATUS_SUCCESS;
}

// Reads (to_block false) or writes a range of a block through the
// request's direct buffer.
NTSTATUS TransferShared(CardInstance* instance, PIRP irp, PIO_STACK_LOCATION stack, ULONG in, ULONG out,
                        bool to_block) {
    SharedBlockTransfer transfer;
    if (!ReadInput(irp, in, &transfer)) return STATUS_INVALID_PARAMETER;
    if (!irp->MdlAddress) return STATUS_INVALID_PARAMETER;
    SharedBlock* block = FindBlock(instance, transfer.Block, CallerOf(stack));
    if (!block) return STATUS_INVALID_PARAMETER;
    if (ULONG64(transfer.Offset) + transfer.Length > block->Size || transfer.Length > out)
        return STATUS_INVALID_PARAMETER;
    PVOID buffer = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    if (!buffer) return STATUS_NO_MEMORY;
    PUCHAR at = static_cast<PUCHAR>(block->Kernel) + transfer.Offset;
    if (to_block)
        RtlCopyMemory(at, buffer, transfer.Length);
    else
        RtlCopyMemory(buffer, at, transfer.Length);
    return STATUS_SUCCESS;
}

NTSTATUS MapRegisters(CardInstance* instance, PIRP irp, PIO_STACK_LOCATION stack, ULONG in, ULONG out) {
    RegisterWindowRequest request;
    if (!ReadInput(irp, in, &request)) return STATUS_INVALID_PARAMETER;
    if (out != sizeof(ULONG64)) return STATUS_BUFFER_TOO_SMALL;
    if (request.Index >= instance->MemoryCount || request.Index >= InstanceMemorySlots ||
        !instance->MemoryBase[request.Index])
        return STATUS_INVALID_PARAMETER;
    auto* view =
        static_cast<RegisterView*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(RegisterView), TagSharedBlock));
    if (!view) return STATUS_UNSUCCESSFUL;
    view->View =
        OsMapToProcess(instance->MemoryBase[request.Index], instance->MemoryLength[request.Index], PAGE_READWRITE);
    if (!view->View) {
        ExFreePoolWithTag(view, TagSharedBlock);
        return STATUS_UNSUCCESSFUL;
    }
    view->By = CallerOf(stack);
    EnsureLists(instance);
    InsertTailList(&instance->RegisterViews, &view->Links);
    const ULONG64 address = view->View->UserAddress;
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &address, sizeof address);
    irp->IoStatus.Information = sizeof address;
    return STATUS_SUCCESS;
}

NTSTATUS UnmapRegisters(CardInstance* instance, PIRP irp, PIO_STACK_LOCATION stack, ULONG in) {
    ULONG64 address;
    if (!ReadInput(irp, in, &address)) return STATUS_INVALID_PARAMETER;
    EnsureLists(instance);
    const Owner caller = CallerOf(stack);
    for (PLIST_ENTRY entry = instance->RegisterViews.Flink; entry != &instance->RegisterViews; entry = entry->Flink) {
        RegisterView* view = RecordOf<RegisterView>(entry);
        if (!SameOwner(view->By, caller) || view->View->UserAddress != address) continue;
        if (!OsReleaseProcessMapping(&view->View)) return STATUS_UNSUCCESSFUL;
        RemoveEntryList(&view->Links);
        ExFreePoolWithTag(view, TagSharedBlock);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

bool IsTableCode(ULONG code) { return code >= IOCTL_CARD_HANDLER_0 && code <= IOCTL_CARD_SET_PROPERTY_UNLOCKED; }

NTSTATUS TableDispatch(CardObject* card, PIRP irp, ULONG code, ULONG in, ULONG out) {
    if (!irp->MdlAddress) return STATUS_INVALID_PARAMETER;
    PVOID output = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    if (!output) return STATUS_INVALID_PARAMETER;
    ULONG reply = 0;
    const ULONG result = IoctlTableDispatch(card, code, irp->AssociatedIrp.SystemBuffer, in, output, out, &reply);
    if (result != 0) {
        irp->IoStatus.Information = 0;
        return STATUS_INVALID_PARAMETER;
    }
    irp->IoStatus.Information = reply;
    return STATUS_SUCCESS;
}

NTSTATUS DeviceControl(CardInstance* instance, CardObject* card, PIRP irp, PIO_STACK_LOCATION stack) {
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    switch (code) {
    case IOCTL_CARD_GET_VERSION: {
        if (out != 2 || !buffer) return STATUS_BUFFER_TOO_SMALL;
        const UCHAR version[2] = {CardControlVersionMinor, CardControlVersionMajor};
        RtlCopyMemory(buffer, version, sizeof version);
        irp->IoStatus.Information = sizeof version;
        return STATUS_SUCCESS;
    }
    case IOCTL_CARD_CONFIGURABLE: {
        if (out != sizeof(ULONG) || !buffer) return STATUS_BUFFER_TOO_SMALL;
        const ULONG configurable = card->OpenStreams == 0 ? 1 : 0;
        RtlCopyMemory(buffer, &configurable, sizeof configurable);
        irp->IoStatus.Information = sizeof configurable;
        return STATUS_SUCCESS;
    }
    case IOCTL_CARD_GET_CONFIG: {
        TCardConfig* record = CardSettingsEntry(card->CardNumber);
        if (out < sizeof(TCardConfig) || !buffer) return STATUS_BUFFER_TOO_SMALL;
        if (!record) return STATUS_INVALID_PARAMETER;
        RtlCopyMemory(buffer, record, sizeof *record);
        irp->IoStatus.Information = sizeof *record;
        return STATUS_SUCCESS;
    }
    case IOCTL_CARD_SET_CONFIG: {
        TCardConfig* record = CardSettingsEntry(card->CardNumber);
        if (in < sizeof(TCardConfig) || !buffer || !record) return STATUS_INVALID_PARAMETER;
        TCardConfig incoming;
        RtlCopyMemory(&incoming, buffer, sizeof incoming);
        CardSettings_Apply(card, &incoming);
        RtlCopyMemory(record, &incoming, sizeof incoming);
        return STATUS_SUCCESS;
    }
    case IOCTL_CARD_REFRESH_HARDWARE: {
        if (in != sizeof(ULONG) || !buffer) return STATUS_INVALID_PARAMETER;
        if (out != sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
        const ULONG result = CardRefreshHardware(card);
        RtlCopyMemory(buffer, &result, sizeof result);
        irp->IoStatus.Information = sizeof result;
        return STATUS_SUCCESS;
    }
    case IOCTL_CARD_ALLOC_SHARED: return AllocShared(instance, card, irp, stack, in, out);
    case IOCTL_CARD_FREE_SHARED: return FreeShared(instance, irp, stack, in);
    case IOCTL_CARD_READ_SHARED: return TransferShared(instance, irp, stack, in, out, false);
    case IOCTL_CARD_WRITE_SHARED: return TransferShared(instance, irp, stack, in, out, true);
    case IOCTL_CARD_MAP_REGISTERS: return MapRegisters(instance, irp, stack, in, out);
    case IOCTL_CARD_UNMAP_REGISTERS: return UnmapRegisters(instance, irp, stack, in);
    default:
        if (IsTableCode(code) && ((code - IOCTL_CARD_HANDLER_0) & 3) == 0)
            return TableDispatch(card, irp, code, in, out);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace

NTSTATUS ControlIoctlDispatch(DeviceHeader* header, PIRP irp, PIO_STACK_LOCATION stack) {
    CardInstance* instance = header ? header->Instance : nullptr;
    CardObject* card = instance ? instance->Card : nullptr;
    // The handle's blocks and views go with it, card object or not (without
    // an instance the card's removal released them all).
    if (stack->MajorFunction == IRP_MJ_CLEANUP && instance && stack->FileObject) {
        FreeBlocksOf(instance, stack->FileObject);
        FreeViewsOf(instance, stack->FileObject);
    }
    if (!card) return stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    switch (stack->MajorFunction) {
    case IRP_MJ_CLOSE: return STATUS_SUCCESS;
    case IRP_MJ_CLEANUP:
        FwUpld_HandleCleanup(card);  // an upload this process left without its stop ends
        if (const TCardConfig* record = CardSettingsEntry(card->CardNumber)) CardSettings_Save(card, record);
        return STATUS_SUCCESS;
    case IRP_MJ_DEVICE_CONTROL: return DeviceControl(instance, card, irp, stack);
    default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}

void ReleaseControlBlocks(CardInstance* instance) {
    if (instance) FreeBlocksOf(instance, EveryHandle);
}

void ReleaseControlResources(CardInstance* instance) {
    if (!instance) return;
    FreeBlocksOf(instance, EveryHandle);
    FreeViewsOf(instance, EveryHandle);
}
