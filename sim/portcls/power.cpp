// Adapter power management: the adapter's IAdapterPowerManagement hears of
// every device power change the framework passes through.
#include "control/portcls.h"
#include "framework.h"

namespace sim::portcls {
namespace {

bool IsDeviceState(ULONG_PTR state) { return state >= PowerDeviceD0 && state <= PowerDeviceD3; }

// The registered interface, referenced for a call outside the lock; null
// when none is registered.
IAdapterPowerManagement* ReferencePower(AdapterDevice& adapter) {
    std::lock_guard guard(adapter.lock);
    if (adapter.power) adapter.power->AddRef();
    return adapter.power;
}

void NotifyChange(AdapterDevice& adapter, DEVICE_POWER_STATE state) {
    if (IAdapterPowerManagement* power = ReferencePower(adapter)) {
        POWER_STATE new_state;
        new_state.DeviceState = state;
        power->PowerChangeState(new_state);
        power->Release();
    }
    std::lock_guard guard(adapter.lock);
    adapter.device_power = state;
}

// A lower state number is more power: D0 is fully on. The adapter hears of
// a power-up once its bus has powered the device, of a power-down while the
// device still has power.
NTSTATUS SetDevicePowerState(AdapterDevice& adapter, PIRP irp, DEVICE_POWER_STATE state) {
    DEVICE_POWER_STATE current;
    {
        std::lock_guard guard(adapter.lock);
        current = adapter.device_power;
    }
    if (state == current) return PassDown(adapter, irp);
    if (state < current) {
        const NTSTATUS status = ForwardAndWait(adapter, irp);
        if (NT_SUCCESS(status)) NotifyChange(adapter, state);
        return CompleteRequest(irp, status);
    }
    NotifyChange(adapter, state);
    return PassDown(adapter, irp);
}

NTSTATUS QueryDevicePowerState(AdapterDevice& adapter, PIRP irp, DEVICE_POWER_STATE state) {
    if (IAdapterPowerManagement* power = ReferencePower(adapter)) {
        POWER_STATE query;
        query.DeviceState = state;
        const NTSTATUS status = power->QueryPowerChangeState(query);
        power->Release();
        if (!NT_SUCCESS(status)) return CompleteRequest(irp, status);
    }
    return PassDown(adapter, irp);
}

}  // namespace

NTSTATUS DispatchPower(AdapterDevice& adapter, PIRP irp) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "PcDispatchIrp (IRP_MJ_POWER)");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto type = ULONG_PTR(stack->Parameters.Others.Argument2);
    const auto state = ULONG_PTR(stack->Parameters.Others.Argument3);
    const bool set = stack->MinorFunction == IRP_MN_SET_POWER;
    const bool query = stack->MinorFunction == IRP_MN_QUERY_POWER;
    if ((set || query) && type == DevicePowerState) {
        if (!IsDeviceState(state)) return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
        return set ? SetDevicePowerState(adapter, irp, DEVICE_POWER_STATE(state))
                   : QueryDevicePowerState(adapter, irp, DEVICE_POWER_STATE(state));
    }
    // TODO: a system power change should make the framework request the
    // matching device power state of its own device; until a power manager
    // sends device requests, system requests only pass down.
    return PassDown(adapter, irp);
}

NTSTATUS SetDevicePower(PDEVICE_OBJECT device, DEVICE_POWER_STATE state) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "sim::portcls::SetDevicePower");
    sim::nt::RequireNonNull(device, "sim::portcls::SetDevicePower", "device");
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = IRP_MN_SET_POWER;
    next->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(ULONG_PTR(DevicePowerState));
    next->Parameters.Others.Argument3 = reinterpret_cast<PVOID>(ULONG_PTR(state));
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

}  // namespace sim::portcls

extern "C" NTSTATUS NTAPI PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext) {
    using namespace sim::portcls;
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "PcRegisterAdapterPowerManagement");
    AdapterDevice* adapter = FindAdapterDevice(static_cast<PDEVICE_OBJECT>(pvContext));
    if (!Unknown || !adapter) return STATUS_INVALID_PARAMETER;
    PVOID interface = nullptr;
    const NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, &interface);
    if (!NT_SUCCESS(status)) return status;
    if (!interface) return STATUS_INVALID_PARAMETER;
    IAdapterPowerManagement* replaced;
    {
        std::lock_guard guard(adapter->lock);
        replaced = adapter->power;
        adapter->power = static_cast<IAdapterPowerManagement*>(interface);
    }
    if (replaced) replaced->Release();
    return STATUS_SUCCESS;
}
