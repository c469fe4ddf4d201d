// ASIO device contexts: one per client that opened one, holding the member
// cards and channels, the client's settings copies of the cards, the views
// of the cards' DMA areas in the client's process and the switch detection.
// Opening a context claims the listed devices; the last context to go puts
// every card back as its own settings say.
#include "nt/asio/asio.h"

#include "card/card_regs.h"
#include "dma/dma.h"
#include "nt/driver/dispatch.h"
#include "settings/registry.h"
#include "settings/settings.h"

volatile LONG g_AsioLiveContexts = 0;

namespace {

constexpr ULONG TagContextLock = PoolTag("SLCK");
constexpr ULONG MaxPriority = 31;

// Releases the context's views of one card's DMA areas and uncounts them
// with the card. PASSIVE_LEVEL, under the driver mutex.
void ReleaseCardViews(CardObject* card, ProcessMapping** views) {
    ULONG before = 0;
    for (ULONG i = 0; i < ProcessMappingSlots; ++i)
        if (views[i]) ++before;
    if (before == 0) return;
    UnmapProcessMappings(views);
    ULONG after = 0;
    for (ULONG i = 0; i < ProcessMappingSlots; ++i)
        if (views[i]) ++after;
    DmaViewsReleased(card, before - after);
}

// What CreateAsioDeviceContext made, in reverse; the item itself stays.
void FreeContextParts(AsioDeviceContext* context) {
    FreeClockEntries(context);
    OsMutexFree(&context->WatchMutex);
    OsMutexFree(&context->Mutex);
    if (context->Lock) {
        ExFreePoolWithTag(context->Lock, TagContextLock);
        context->Lock = nullptr;
    }
}

// Every card as the driver's settings table has it: its settings applied
// again, the loopback bit and its own DMA block count. Runs when the last
// context ends, so no ASIO client holds a card any more.
void RestoreCards() {
    LockDriverMutex(0);
    for (CardObject* card = NextCardObject(nullptr); card; card = NextCardObject(card)) {
        const TCardConfig* settings = CardSettingsEntry(card->CardNumber);
        if (!settings) continue;
        CardSettings_Apply(card, settings);
        card->AcceptAnyRevId = settings->PciCfg.AcceptAnyRevId;
        card->ForceFwUpload = settings->PciCfg.ForceFwUpload;
        card->DmaLoopback = settings->PciCfg.DmaLoopback;
        if (card->DmaLoopback)
            CardSetRegBits(card, DmaModeReg, DmaModeLoopback);
        else
            CardClearRegBits(card, DmaModeReg, DmaModeLoopback);
        ULONG blocks = settings->PciCfg.DmaNumBlocks;
        DmaReconfigure(card, &blocks);
    }
    LockDriverMutex(1);
}

// The context's open-request header and its ids, copied out of the caller's
// buffer (the dispatch has checked the 52-byte minimum and the handle).
struct OpenRequestCopy {
    AsioOpenContextRequest Header;
    ULONG* Ids;  // pool block of Header.DeviceCount ids, or none
};

ULONG CheckOpenRequest(const AsioCall& call, AsioClient* client, OpenRequestCopy* copy) {
    RtlCopyMemory(&copy->Header, call.Input, sizeof copy->Header);
    const AsioOpenContextRequest& request = copy->Header;
    if (request.Priority > MaxPriority) return AsioErrPriority;
    const ULONG ids = AsioCheckDeviceIds(call, request.DeviceCount);
    if (ids != AsioOk) return ids;
    // A client has at most one context: a second would leak the first and
    // keep the cards' settings from ever being restored.
    if (client->Context || client->Slots || client->InputSlotCount || client->OutputSlotCount)
        return AsioErrAlreadyOpen;
    if (request.NotificationRoutine == 0) return AsioErrNoNotification;
    if (request.DeviceCount) {
        copy->Ids = static_cast<ULONG*>(OsAllocZeroed(request.DeviceCount * sizeof(ULONG)));
        if (!copy->Ids) return AsioErrNoMemory;
        RtlCopyMemory(copy->Ids, call.Input + sizeof(AsioOpenContextRequest), request.DeviceCount * sizeof(ULONG));
    }
    return AsioOk;
}

}  // namespace

AsioDeviceContext* CreateAsioDeviceContext(AsioClient* client) {
    PAGED_CODE();
    if (!client || !g_AsioContextList) return nullptr;
    auto context = static_cast<AsioDeviceContext*>(ListAllocItem(g_AsioContextList));
    if (!context) return nullptr;
    for (ULONG n = 0; n < MaxCards; ++n)
        if (const TCardConfig* settings = CardSettingsEntry(n)) context->Settings[n] = *settings;
    context->DisarmCount = 1;
    context->Owner = client;
    context->Lock = static_cast<PKSPIN_LOCK>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KSPIN_LOCK), TagContextLock));
    if (context->Lock) KeInitializeSpinLock(context->Lock);
    context->Mutex = OsMutexCreate();
    context->WatchMutex = OsMutexCreate();
    if (!context->Lock || !context->Mutex || !context->WatchMutex || !BuildClockEntries(context) ||
        !ListInsertTail(g_AsioContextList, context)) {
        FreeContextParts(context);
        ListReleaseItem(g_AsioContextList, context);  // not linked: only frees the item
        return nullptr;
    }
    InterlockedIncrement(&g_AsioLiveContexts);
    return context;
}

// The list calls this when the last reference of a retired context goes:
// it is unlinked by then, so the switch detection cannot reach it.
// PASSIVE_LEVEL (the request paths drop their references there).
void DestroyAsioDeviceContext(PVOID data) {
    PAGED_CODE();
    auto context = static_cast<AsioDeviceContext*>(data);
    if (!context) return;
    InterlockedIncrement(&context->DisarmCount);
    LockDriverMutex(0);
    // Normally none are left: the buffers take their views with them.
    for (CardObject* card = NextCardObject(nullptr); card; card = NextCardObject(card))
        if (card->CardNumber < MaxCards) ReleaseCardViews(card, context->Views[card->CardNumber]);
    context->Mapped = 0;
    LockDriverMutex(1);
    FreeContextParts(context);
    if (InterlockedDecrement(&g_AsioLiveContexts) == 0) RestoreCards();
}

ULONG AsioCloseContext(AsioClient* client) {
    PAGED_CODE();
    if (!client) return AsioErrInvalidHandle;
    AsioDeviceContext* context = client->Context;
    const ULONG disposed = AsioDisposeBuffers(client);
    if (disposed != AsioOk) return disposed;
    AsioReleaseDevices(client);
    if (context) {
        AsioWatchChannelStates(context, 0);
        // No notification reaches the client from here on, even from a
        // context that stays alive while a request still holds it.
        KIRQL irql;
        KeAcquireSpinLock(context->Lock, &irql);
        context->Owner = nullptr;
        KeReleaseSpinLock(context->Lock, irql);
    }
    KeWaitForSingleObject(&g_AsioMutex, Executive, KernelMode, FALSE, nullptr);
    client->Context = nullptr;
    client->OpeningThread[0] = client->OpeningThread[1] = nullptr;
    client->SampleRate = 0;
    client->RateState = RateNone;
    PETHREAD thread = client->NotificationThread;
    client->NotificationThread = nullptr;
    FreeClockSourceList(client);
    client->ClockEntryCount = 0;
    client->State = ContextClosed;
    KeReleaseMutex(&g_AsioMutex, FALSE);
    if (thread) ObDereferenceObject(thread);
    if (context && ListRetireItem(g_AsioContextList, context, DestroyAsioDeviceContext))
        ListReleaseItem(g_AsioContextList, context);  // the reference of its creation
    return AsioOk;
}

ULONG AsioOpenContextHandler(AsioCall& call) {
    PAGED_CODE();
    AsioClient* client = call.Client;
    if (!client) return AsioErrInvalidHandle;
    OpenRequestCopy copy{};
    KeWaitForSingleObject(&g_AsioMutex, Executive, KernelMode, FALSE, nullptr);
    ULONG error = CheckOpenRequest(call, client, &copy);
    AsioDeviceContext* context = nullptr;
    if (error == AsioOk) {
        context = CreateAsioDeviceContext(client);
        if (!context) error = AsioErrNoResources;
    }
    if (error == AsioOk) {
        client->Context = context;
        client->State = ContextOpening;
        client->Mode = copy.Header.DeviceCount ? ListedDevices : DynamicAllocation;
    }
    KeReleaseMutex(&g_AsioMutex, FALSE);
    if (error != AsioOk) {
        OsFreePtr(&copy.Ids);
        return error;
    }

    if (client->Mode == ListedDevices) {
        // A failed claim leaves the client opening, with its context: the
        // host closes the context to try again.
        error = AsioClaimDevices(client, copy.Header, copy.Ids);
        OsFreePtr(&copy.Ids);
        if (error != AsioOk) return error;
    }

    const AsioOpenContextRequest& request = copy.Header;
    PETHREAD thread = PsGetCurrentThread();
    ObReferenceObject(thread);  // the start and stop requests set its priority until the close
    client->NotificationThread = thread;
    client->Cookie = request.Cookie;
    client->Priority = request.Priority;
    client->EmuAsioFormat18 = request.EmuAsioFormat18;
    client->BufferSize = request.BufferSize;
    BuildClockSourceList(client);  // a failure leaves the list empty
    client->State = ContextOpen;
    return AsioOk;
}

ULONG AsioCloseContextHandler(AsioCall& call) {
    PAGED_CODE();
    return AsioCloseContext(call.Client);
}
