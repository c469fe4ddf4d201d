// Card removal: a stop, a surprise removal and a removal all tear the card
// down in one order, before the port-class framework sees the request.
// PASSIVE_LEVEL, serialised with start by the PnP manager.
#include "card/card.h"
#include "card/card_life.h"
#include "dma/dma.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/control_device.h"
#include "nt/driver/device_header.h"
#include "nt/driver/device_start.h"
#include "nt/driver/dispatch.h"
#include "nt/driver/driver_globals.h"
#include "nt/driver/interrupt.h"
#include "nt/driver/timer.h"
#include "nt/wdm/adapter.h"
#include "os/os.h"
#include "settings/registry.h"

namespace {

void DeleteDevicesSubkey(CardInstance* instance) {
    if (!instance->KeyPath.Buffer) return;
    HANDLE devices;
    if (!NT_SUCCESS(OpenDevicesKey(instance->KeyPath.Buffer, &devices))) return;
    ZwDeleteKey(devices);
    ZwClose(devices);
}

}  // namespace

NTSTATUS RemoveCardDevice(DeviceHeader* header, CardInstance* instance) {
    PAGED_CODE();
    if (!header) return STATUS_SUCCESS;
    if (header->InterfaceLink.Buffer) {
        EnableControlInterface(&header->InterfaceLink, FALSE);
        // After a failed start the State key keeps the failure for the user.
        if (header->Status.InitMajor >= 0) DeleteInterfaceStateKey(&header->InterfaceLink);
        RtlFreeUnicodeString(&header->InterfaceLink);
    }
    if (!instance) return STATUS_SUCCESS;

    // No request reaches the instance once it is out of the header.
    LockDriverMutex(0);
    header->Instance = nullptr;
    header->Context = nullptr;
    LockDriverMutex(1);
    // Control requests that run without the driver mutex may still hold the
    // instance they read before it was cleared.
    WaitForUnlockedRequests();

    StopCardInstance(instance);
    if (instance->Card) AsioReleaseCard(instance->Card);
    DeleteCardObject(instance);
    FreeCardInstance(instance);
    return STATUS_SUCCESS;
}

void StopCardInstance(CardInstance* instance) {
    PAGED_CODE();
    CardObject* card = instance->Card;
    if (!card) return;  // the start failed before the card object existed
    CardPowerDown(card);
    CardTimerHoldLocked(card);
    WaitDeferredIdle(card);
    StopInterrupt(card);
}

void DeleteCardObject(CardInstance* instance) {
    PAGED_CODE();
    // Blocks of the card's DMA adapter and views of its windows go first.
    ReleaseControlResources(instance);
    if (instance->Card) ReleaseOsIndependent(&instance->Card);
    instance->Card = nullptr;
    DeleteDevicesSubkey(instance);
}

void UnlinkCardInstance(CardInstance* instance) {
    DriverGlobals* globals = g_DriverGlobals;
    if (instance->Prev)
        instance->Prev->Next = instance->Next;
    else if (globals && globals->CardInstances == instance)
        globals->CardInstances = instance->Next;
    if (instance->Next) instance->Next->Prev = instance->Prev;
    instance->Prev = instance->Next = nullptr;
}

void FreeCardInstance(CardInstance* instance) {
    PAGED_CODE();
    // The last interrupt may have queued the card's deferred procedure.
    KeRemoveQueueDpc(&instance->CardDpc);
    KeFlushQueuedDpcs();
    OsStringFree(&instance->KeyPath);
    UnlinkCardInstance(instance);
    for (ULONG i = 0; i < instance->MemoryCount; ++i)
        if (instance->MemoryBase[i]) MmUnmapIoSpace(instance->MemoryBase[i], instance->MemoryLength[i]);
    if (instance->Header && instance->Header->Instance == instance) {
        instance->Header->Instance = nullptr;
        instance->Header->Context = nullptr;
    }
    if (instance->Fdo) ObDereferenceObject(instance->Fdo);
    if (instance->Resources) instance->Resources->Release();
    // The framework's power reference may outlive the instance: the adapter
    // forgets it (and its filters) before the instance's reference goes.
    if (CardAdapter* adapter = CardAdapter::OfInstance(instance)) adapter->Detach();
    if (instance->Adapter) instance->Adapter->Release();
    ExFreePoolWithTag(instance, TagCardInstance);
}
