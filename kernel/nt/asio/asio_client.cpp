// ASIO clients: one per (process, handle) that opened one, items of the
// driver-wide client list. The list is made with the first client and
// destroyed when the last one is freed.
//
// User mode holds a client as an id, never as an address: ids come from a
// driver-wide 64-bit counter (never 0, never reused) and are mapped back by
// walking the list, matching the id and the requesting file object.
//
// Locks: the client mutex serialises opening and closing clients; it is the
// outermost lock of the ASIO layer (a close takes g_AsioMutex and the driver
// mutex inside it), taken only by the requests of this file.
// g_ClientListGuard, a spin lock, guards the list pointer so that a lookup
// never walks a list that is being destroyed; inside it the list's own lock.
#include "channel/channel.h"
#include "clock/clock.h"
#include "nt/asio/asio.h"
#include "nt/asio/asio_notify.h"

ListHead* g_AsioClientList = nullptr;

namespace {

KSPIN_LOCK g_ClientListGuard = 0;
volatile LONG64 g_LastClientId = 0;

KMUTEX g_ClientMutex;
volatile LONG g_ClientMutexState = 0;  // 0 none, 1 being initialised, 2 ready

PKMUTEX ClientMutex() {
    if (g_ClientMutexState != 2) {
        if (InterlockedCompareExchange(&g_ClientMutexState, 1, 0) == 0) {
            KeInitializeMutex(&g_ClientMutex, 0);
            InterlockedExchange(&g_ClientMutexState, 2);
        }
        while (g_ClientMutexState != 2) KeStallExecutionProcessor(1);
    }
    return &g_ClientMutex;
}

class GuardLock {
public:
    GuardLock() { KeAcquireSpinLock(&g_ClientListGuard, &irql_); }
    ~GuardLock() { KeReleaseSpinLock(&g_ClientListGuard, irql_); }
    GuardLock(const GuardLock&) = delete;
    GuardLock& operator=(const GuardLock&) = delete;

private:
    KIRQL irql_;
};

class ClientMutexLock {
public:
    ClientMutexLock() { KeWaitForSingleObject(ClientMutex(), Executive, KernelMode, FALSE, nullptr); }
    ~ClientMutexLock() { KeReleaseMutex(ClientMutex(), FALSE); }
    ClientMutexLock(const ClientMutexLock&) = delete;
    ClientMutexLock& operator=(const ClientMutexLock&) = delete;
};

// Drops a reference; the guard is held. The list goes with its last item.
void ReleaseLocked(AsioClient* client) {
    if (ListReleaseItem(g_AsioClientList, client)) ListDestroy(&g_AsioClientList);  // only when empty
}

// The first live client for which match() holds, referenced; the guard is
// held.
template <class Match>
AsioClient* FindRefLocked(Match match) {
    ListHead* list = g_AsioClientList;
    for (auto* client = static_cast<AsioClient*>(ListFirstRef(list)); client;) {
        if (match(client)) return client;
        auto* next = static_cast<AsioClient*>(ListNextRef(list, client));
        ReleaseLocked(client);
        client = next;
    }
    return nullptr;
}

bool IsLiveLocked(const AsioClient* client) {
    AsioClient* found = FindRefLocked([client](const AsioClient* c) { return c == client; });
    if (found) ReleaseLocked(found);
    return found != nullptr;
}

}  // namespace

AsioClient* ReferenceAsioClient(AsioClientHandle handle, PFILE_OBJECT file) {
    if (handle == 0 || !file) return nullptr;
    GuardLock guard;
    return FindRefLocked([&](const AsioClient* c) { return c->Handle == handle && c->FileObject == file; });
}

void ReleaseAsioClient(AsioClient* client) {
    if (!client) return;
    GuardLock guard;
    ReleaseLocked(client);
}

bool IsAsioClient(AsioClientHandle handle) {
    if (handle == 0) return false;
    GuardLock guard;
    AsioClient* found = FindRefLocked([handle](const AsioClient* c) { return c->Handle == handle; });
    if (found) ReleaseLocked(found);
    return found != nullptr;
}

AsioClient* FindAsioClient(PEPROCESS process, PFILE_OBJECT file) {
    GuardLock guard;
    AsioClient* found = FindRefLocked(
        [&](const AsioClient* c) { return c->OwnerProcess == process && (!file || c->FileObject == file); });
    // No reference stays with the caller: the answer is valid while the
    // caller's own reference or request keeps the client.
    if (found) ReleaseLocked(found);
    return found;
}

ULONG AsioOpenClient(AsioCall& call) {
    PAGED_CODE();
    if (!call.Output) return AsioErrBadArgument;
    if (call.OutputLength < sizeof(AsioClientHandle)) return AsioErrShortBuffer;
    if (!call.File) return AsioErrBadArgument;
    PEPROCESS process = PsGetCurrentProcess();
    AsioClientHandle handle = 0;
    {
        ClientMutexLock serialised;
        if (FindAsioClient(process, call.File)) return AsioErrAlreadyOpen;
        GuardLock guard;
        const bool made_list = !g_AsioClientList;
        if (made_list) g_AsioClientList = ListCreate(sizeof(AsioClient));
        if (!g_AsioClientList) return AsioErrNoMemory;
        auto* client = static_cast<AsioClient*>(ListAllocItem(g_AsioClientList));
        if (!client) {
            if (made_list) ListDestroy(&g_AsioClientList);
            return AsioErrNoMemory;
        }
        KeInitializeMutex(&client->Lock, 0);
        client->State = ClientOpen;
        client->OwnerProcess = process;
        client->FileObject = call.File;
        client->HandleContext = static_cast<AsioHandleContext*>(call.File->FsContext);
        client->OpeningThread[0] = client->OpeningThread[1] = PsGetCurrentThread();
        client->PrefClockEntry = -1;
        client->Handle = AsioClientHandle(InterlockedIncrement64(&g_LastClientId));
        handle = client->Handle;
        ListInsertTail(g_AsioClientList, client);
    }
    // Caller memory is written with no lock held: a fault here ends the
    // request, and the client goes at the handle's cleanup.
    RtlCopyMemory(call.Output, &handle, sizeof handle);
    call.ByteCount = sizeof handle;
    return AsioOk;
}

ULONG AsioCloseClient(AsioClient* client, ULONG input_length) {
    PAGED_CODE();
    if (input_length < sizeof(AsioClientHandle)) return AsioErrShortBuffer;
    ClientMutexLock serialised;
    {
        GuardLock guard;
        if (!client || !IsLiveLocked(client)) return AsioErrInvalidHandle;
    }
    {
        AsioClientLockScope client_requests(client);
        if (client->State == ContextOpening || client->State == ContextOpen) {
            const ULONG error = AsioCloseContext(client);
            if (error != AsioOk) return error;
        }
        if (!g_AsioClientList) return AsioErrNoClientList;
        AsioReleaseDeviceList(client);
    }

    GuardLock guard;
    if (ListRetireItem(g_AsioClientList, client, nullptr)) ReleaseLocked(client);  // the list's own reference
    return AsioOk;
}

void AsioCloseFileClients(PFILE_OBJECT file) {
    PAGED_CODE();
    // A handle's last close ends every client on it: first the closing
    // process's own, then any a process sharing the handle opened.
    PEPROCESS process = PsGetCurrentProcess();
    for (int pass = 0; pass < 2; ++pass) {
        for (;;) {
            AsioClient* client;
            {
                GuardLock guard;
                client = FindRefLocked([&](const AsioClient* c) {
                    return c->FileObject == file && (pass == 1 || c->OwnerProcess == process) &&
                           c->HandleContext != nullptr;
                });
            }
            if (!client) break;
            if (AsioCloseClient(client, sizeof(AsioClientHandle)) != AsioOk) {
                // The client stays, but its handle's queue is about to go:
                // detach it under the lock the switch detection reads it in.
                ListHead* contexts = g_AsioContextList;
                KIRQL irql = PASSIVE_LEVEL;
                if (contexts) KeAcquireSpinLock(&contexts->Lock, &irql);
                client->HandleContext = nullptr;
                if (contexts) KeReleaseSpinLock(&contexts->Lock, irql);
            }
            ReleaseAsioClient(client);
        }
    }
    // A deferred procedure that was completing a read of this handle when its
    // context was retired holds the context list's lock until it is done.
    if (ListHead* contexts = g_AsioContextList) {
        KIRQL irql;
        KeAcquireSpinLock(&contexts->Lock, &irql);
        KeReleaseSpinLock(&contexts->Lock, irql);
    }
}

namespace {

bool HoldsDeviceOf(const AsioClient* client, const CardObject* card) {
    const ULONG slots = client->InputSlotCount + client->OutputSlotCount;
    for (ULONG i = 0; client->Slots && i < slots; ++i)
        if (client->Slots[i].Record && client->Slots[i].Record->Card == card) return true;
    return false;
}

// No claim takes a record of the card from here on.
void MarkRecordsLeaving(const CardObject* card) {
    if (!g_AsioDeviceRecords) return;  // made and destroyed on the PnP path only, as here
    AsioMutexScope lock;
    for (auto* record = static_cast<AsioDeviceRecord*>(ListFirst(g_AsioDeviceRecords)); record;
         record = static_cast<AsioDeviceRecord*>(ListNext(g_AsioDeviceRecords, record)))
        if (record->Card == card) record->Leaving = 1;
}

// Nothing of the context reaches the card object once it is gone: the card
// leaves its members, its channels leave the context's channels, and its
// clock sources leave the clock entries (an entry of the card stays listed,
// without source, and cannot be selected; a current one gives way to entry
// 0). Only pointers change, under the context's spin lock, which the clock
// event path reads the current entry under.
void ForgetCard(AsioDeviceContext* context, const CardObject* card) {
    if (!context || !context->Lock) return;
    KIRQL irql;
    KeAcquireSpinLock(context->Lock, &irql);
    ULONG kept = 0;
    for (ULONG i = 0; i < context->MemberCount && i < MaxCards; ++i)
        if (context->Members[i] != card) context->Members[kept++] = context->Members[i];
    for (ULONG i = kept; i < context->MemberCount && i < MaxCards; ++i) context->Members[i] = nullptr;
    context->MemberCount = kept;
    kept = 0;
    for (ULONG i = 0; i < context->ChannelCount && i < ARRAYSIZE(context->Channels); ++i)
        if (context->Channels[i] && context->Channels[i]->Card != card)
            context->Channels[kept++] = context->Channels[i];
    for (ULONG i = kept; i < context->ChannelCount && i < ARRAYSIZE(context->Channels); ++i)
        context->Channels[i] = nullptr;
    context->ChannelCount = kept;
    for (ULONG i = 0; context->ClockEntries && i < context->ClockEntryCount; ++i) {
        AsioClockEntry* entry = context->ClockEntries[i];
        if (!entry || !entry->Source || entry->Source->Card != card) continue;
        entry->Source = nullptr;
        if (context->CurrentEntry == entry) context->CurrentEntry = context->ClockEntries[0];
    }
    KeReleaseSpinLock(context->Lock, irql);
}

void ForgetCardInContexts(const CardObject* card) {
    ListHead* contexts = g_AsioContextList;
    if (!contexts) return;
    for (auto* context = static_cast<AsioDeviceContext*>(ListFirstRef(contexts)); context;) {
        ForgetCard(context, card);
        auto* next = static_cast<AsioDeviceContext*>(ListNextRef(contexts, context));
        ListReleaseItem(contexts, context);
        context = next;
    }
}

}  // namespace

void AsioReleaseCardClients(CardObject* card) {
    PAGED_CODE();
    if (!card) return;
    MarkRecordsLeaving(card);
    // A client holding a device of the card is released under its own lock.
    // A reload runs this under the driver mutex, but then no client holds
    // the card: its claims would have kept the card's streams open.
    for (;;) {
        AsioClient* client;
        {
            GuardLock guard;
            if (!g_AsioClientList) break;
            client = FindRefLocked([card](const AsioClient* c) { return HoldsDeviceOf(c, card); });
        }
        if (!client) break;
        {
            AsioClientLockScope serialised(client);
            AsioReleaseDevices(client);
        }
        ReleaseAsioClient(client);
    }
    ForgetCardInContexts(card);
}
