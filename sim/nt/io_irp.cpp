// IRPs: allocation, passing down a device stack and completion back up it.
#include "io_irp.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "bugcheck.h"
#include "io_manager.h"
#include "km/bugcheck.h"

namespace sim::nt {
namespace {

struct IrpState {
    bool live = true;        // false once freed: the address is remembered to name a late use
    bool completed = false;  // completed to the top and not sent again since
    std::optional<BuiltRequest> built;
};

struct Irps {
    std::mutex lock;
    std::unordered_map<const void*, IrpState> states;
};

Irps& TheIrps() {
    static Irps* irps = new Irps;  // IRPs may be completed during static teardown
    return *irps;
}

PIO_STACK_LOCATION StackBase(PIRP irp) { return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1); }

// The state of a live IRP; the caller holds the lock. A freed IRP counts as
// completed, which is how a second completion of a freed request shows.
IrpState& StateOf(PIRP irp, const char* routine, ULONG late_use_code, const char* late_use_rule) {
    RequireNonNull(irp, routine, "Irp");
    auto it = TheIrps().states.find(irp);
    if (it == TheIrps().states.end())
        BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IO_UNKNOWN_IRP",
                 std::string(routine) + " of an address that is not an IRP", ULONG_PTR(irp));
    if (!it->second.live)
        BugCheck(late_use_code, late_use_rule, std::string(routine) + " of an IRP that was already freed",
                 ULONG_PTR(irp));
    return it->second;
}

void FreeIrpMemory(PIRP irp, IrpState& state) {
    if (state.built) std::free(state.built->system_buffer);
    state = IrpState{false, false, std::nullopt};
    std::free(irp);
}

// Error statuses have severity 3; warnings still carry output.
bool IsError(NTSTATUS status) { return (ULONG(status) >> 30) == 3; }

// The I/O manager's part of the final completion of a request it built.
void FinishBuiltRequest(PIRP irp, const BuiltRequest& request) {
    if (request.system_buffer && request.output_buffer && !IsError(irp->IoStatus.Status)) {
        size_t length =
            irp->IoStatus.Information < request.output_length ? irp->IoStatus.Information : request.output_length;
        std::memcpy(request.output_buffer, request.system_buffer, length);
    }
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    if (irp->UserEvent) KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
}

}  // namespace

void AdoptBuiltRequest(PIRP irp, const BuiltRequest& request) {
    std::lock_guard guard(TheIrps().lock);
    StateOf(irp, "AdoptBuiltRequest", DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IO_IRP_FREED").built = request;
}

void RequireLiveIrp(PIRP irp, const char* routine) {
    std::lock_guard guard(TheIrps().lock);
    StateOf(irp, routine, DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IO_IRP_FREED");
}

}  // namespace sim::nt

extern "C" {

PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    UNREFERENCED_PARAMETER(ChargeQuota);
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
    if (StackSize < 1) return nullptr;
    const size_t size = sizeof(IRP) + size_t(StackSize) * sizeof(IO_STACK_LOCATION);
    auto* irp = static_cast<PIRP>(std::calloc(1, size));
    if (!irp) return nullptr;
    irp->Type = IO_TYPE_IRP;
    irp->Size = USHORT(size);
    irp->StackCount = StackSize;
    irp->CurrentLocation = CHAR(StackSize + 1);
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.CurrentStackLocation = sim::nt::StackBase(irp) + StackSize;
    auto& irps = sim::nt::TheIrps();
    std::lock_guard guard(irps.lock);
    irps.states.insert_or_assign(irp, sim::nt::IrpState{});  // replaces a freed IRP's record at the same address
    return irp;
}

VOID NTAPI IoFreeIrp(PIRP Irp) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");
    auto& irps = sim::nt::TheIrps();
    std::lock_guard guard(irps.lock);
    auto& state = sim::nt::StateOf(Irp, "IoFreeIrp", BAD_POOL_CALLER, "IRP_FREED_TWICE");
    sim::nt::FreeIrpMemory(Irp, state);
}

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    sim::nt::RequireNonNull(DeviceObject, "IoCallDriver", "DeviceObject");
    {
        auto& irps = sim::nt::TheIrps();
        std::lock_guard guard(irps.lock);
        auto& state = sim::nt::StateOf(Irp, "IoCallDriver", DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IO_IRP_FREED");
        // A device that already holds the IRP above the next location has it
        // pending: sending it there again queues one request twice.
        PIO_STACK_LOCATION base = sim::nt::StackBase(Irp);
        for (int index = Irp->CurrentLocation - 1; index < Irp->StackCount; ++index) {
            if (base[index].DeviceObject == DeviceObject)
                sim::nt::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IRP_QUEUED_TWICE",
                                  "IoCallDriver of an IRP that is already pending in the target device", ULONG_PTR(Irp),
                                  ULONG_PTR(DeviceObject));
        }
        if (Irp->CurrentLocation <= 1)
            sim::nt::BugCheck(NO_MORE_IRP_STACK_LOCATIONS, "NO_MORE_IRP_STACK_LOCATIONS",
                              "IoCallDriver with no stack location left for the next driver", ULONG_PTR(Irp));
        state.completed = false;
    }
    Irp->CurrentLocation--;
    PIO_STACK_LOCATION location = --Irp->Tail.Overlay.CurrentStackLocation;
    location->DeviceObject = DeviceObject;
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    sim::nt::RequireNonNull(driver, "IoCallDriver", "DeviceObject->DriverObject");
    if (location->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        sim::nt::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IRP_BAD_MAJOR_FUNCTION",
                          "IoCallDriver with a major function out of range", ULONG_PTR(Irp), location->MajorFunction);
    return driver->MajorFunction[location->MajorFunction](DeviceObject, Irp);
}

static void SetCompleted(PIRP Irp, bool completed) {
    auto& irps = sim::nt::TheIrps();
    std::lock_guard guard(irps.lock);
    auto it = irps.states.find(Irp);
    if (it != irps.states.end() && it->second.live) it->second.completed = completed;
}

VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    UNREFERENCED_PARAMETER(PriorityBoost);
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    {
        auto& irps = sim::nt::TheIrps();
        std::lock_guard guard(irps.lock);
        auto& state = sim::nt::StateOf(Irp, "IoCompleteRequest", MULTIPLE_IRP_COMPLETE_REQUESTS,
                                       "MULTIPLE_IRP_COMPLETE_REQUESTS");
        if (state.completed || Irp->CurrentLocation > Irp->StackCount + 1)
            sim::nt::BugCheck(MULTIPLE_IRP_COMPLETE_REQUESTS, "MULTIPLE_IRP_COMPLETE_REQUESTS",
                              "IoCompleteRequest of an IRP that was already completed", ULONG_PTR(Irp));
        if (Irp->IoStatus.Status == STATUS_PENDING)
            sim::nt::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IRP_COMPLETED_WITH_STATUS_PENDING",
                              "IoCompleteRequest with STATUS_PENDING as the final status", ULONG_PTR(Irp));
        if (Irp->CancelRoutine)
            sim::nt::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IRP_COMPLETED_WITH_CANCEL_ROUTINE",
                              "IoCompleteRequest of an IRP whose cancel routine is still set", ULONG_PTR(Irp));
        state.completed = true;
    }
    // Walk up the stack: each location's completion routine belongs to the
    // driver above it and runs with that driver's device (null for the
    // originator's routine in the top location).
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
        Irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
        PVOID context = location->Context;
        const UCHAR control = location->Control;
        std::memset(location, 0, sizeof *location);
        IoSkipCurrentIrpStackLocation(Irp);
        const NTSTATUS status = Irp->IoStatus.Status;
        const bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                        (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                        (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        const bool at_top = Irp->CurrentLocation > Irp->StackCount;
        if (invoke) {
            PDEVICE_OBJECT device = at_top ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            // A driver's routine may take the IRP back (it answers
            // STATUS_MORE_PROCESSING_REQUIRED) and hand it to a thread that
            // completes it again before the routine has even returned: the
            // IRP is not completed while a driver's routine runs. The
            // originator's routine holds a finished IRP, to be freed or sent
            // again.
            if (!at_top) SetCompleted(Irp, false);
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
            if (!at_top) SetCompleted(Irp, true);
        } else if (Irp->PendingReturned && !at_top) {
            // Without a routine to do it, pending propagates to the driver above.
            IoMarkIrpPending(Irp);
        }
    }
    std::optional<sim::nt::BuiltRequest> built;
    {
        auto& irps = sim::nt::TheIrps();
        std::lock_guard guard(irps.lock);
        auto it = irps.states.find(Irp);
        if (it != irps.states.end() && it->second.live) built = it->second.built;
    }
    if (!built) return;  // the originator frees it (IoFreeIrp)
    sim::nt::FinishBuiltRequest(Irp, *built);
    auto& irps = sim::nt::TheIrps();
    std::lock_guard guard(irps.lock);
    sim::nt::FreeIrpMemory(Irp, irps.states[Irp]);
}

}  // extern "C"
