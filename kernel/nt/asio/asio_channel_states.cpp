// Channel states: the lock state of the clock source that drives each ASIO
// device's clock domain, answered on request or written into a host buffer
// that the driver watches (refreshed on every channel-state event of a
// member card's clock, RefreshChannelStates).
#include "channel/channel.h"
#include "clock/clock.h"
#include "nt/asio/asio.h"
#include "os/os.h"

namespace {

// The table's words are read and written as 32-bit words (the wire record
// itself is packed).
constexpr ULONG StateTableAlignment = sizeof(uint32_t);

// The lock state of the source that currently drives the channel's domain;
// values other than 0, 1 and 2 read 0, and so does a pair the card's clock
// mode does not carry: no clock brings it a signal.
ULONG ChannelLockState(const Channel* channel) {
    if (!channel || !ChannelCarried(channel)) return ClockLockUnknown;
    const ClockDomain* domain = channel->Transport && channel->Transport->Domain ? channel->Transport->Domain
                                : channel->Card                                  ? channel->Card->Domain
                                                                                 : nullptr;
    const ULONG state = domain && domain->Current ? domain->Current->LockState : ClockLockUnknown;
    return state <= ClockLocked ? state : ClockLockUnknown;
}

// Pairs per direction the table shows: the claimed slots, else every
// device record; at most the table's 256.
void StatePairCounts(const AsioClient* client, PULONG inputs, PULONG outputs) {
    if (client->InputSlotCount + client->OutputSlotCount) {
        *inputs = client->InputSlotCount;
        *outputs = client->OutputSlotCount;
    } else {
        *inputs = ULONG(g_AsioInputChannels) / 2;
        *outputs = ULONG(g_AsioOutputChannels) / 2;
    }
    if (*inputs > AsioStatePairs) *inputs = AsioStatePairs;
    if (*outputs > AsioStatePairs) *outputs = AsioStatePairs;
}

}  // namespace

ULONG AsioGetChannelStates(AsioClient* client, AsioChannelStateTable* table) {
    if (!client || !table) return AsioErrBadArgument;
    ULONG pairs[2];
    StatePairCounts(client, &pairs[0], &pairs[1]);
    ULONG summary = 1;
    for (ULONG direction = 0; direction < 2; ++direction) {
        uint32_t* states = direction == 0 ? table->Inputs : table->Outputs;
        for (ULONG pair = 0; pair < pairs[direction]; ++pair) {
            AsioDeviceRecord* record = nullptr;
            AsioDeviceSlot* slot = nullptr;
            if (!g_AsioDeviceRecords ||
                FindClientDevice(client, 2 * pair, false, direction == 0 ? 1 : 0, &record, &slot) != AsioOk || !record)
                return AsioErrBadArgument;
            const ULONG state = ChannelLockState(record->Pair);
            for (ULONG side = 0; side < 2; ++side) {
                if (states[2 * pair + side] != state) summary = 2;
                states[2 * pair + side] = state;
            }
        }
    }
    // Last, in one store: a host polling the watched buffer sees the summary
    // change only once the states are in place.
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&table->Summary), LONG(summary));
    return AsioOk;
}

ULONG AsioWatchChannelStates(AsioDeviceContext* context, ULONG64 user_address) {
    PAGED_CODE();
    if (!context) return 0;
    OsMutexScope lock(context->WatchMutex);
    if (context->WatchAddress || context->WatchMdl) {
        OsUnlockUserBuffer(&context->WatchAddress, context->WatchMdl);
        context->WatchAddress = nullptr;
        context->WatchMdl = nullptr;
    }
    if (user_address == 0) return 1;
    PMDL mdl = nullptr;
    PVOID system_address =
        OsLockUserBuffer(reinterpret_cast<PVOID>(ULONG_PTR(user_address)), sizeof(AsioChannelStateTable), &mdl);
    if (!system_address) return 0;
    context->WatchMdl = mdl;
    context->WatchAddress = system_address;
    return 1;
}

// Fills the context's watched buffer (none: nothing). The caller holds no
// context mutex; the watch mutex is taken here.
void AsioRefreshWatchedStates(AsioDeviceContext* context) {
    if (!context) return;
    OsMutexScope lock(context->WatchMutex);
    if (context->WatchAddress && context->Owner)
        AsioGetChannelStates(context->Owner, static_cast<AsioChannelStateTable*>(context->WatchAddress));
}

ULONG AsioGetChannelStatesHandler(AsioCall& call) {
    PAGED_CODE();
    if (!call.Client) return AsioErrInvalidHandle;
    if (!call.Output) return AsioErrBadArgument;
    if (call.OutputLength < sizeof(AsioChannelStateTable)) return AsioErrShortBuffer;
    // The table is written as 32-bit words: a misaligned one raises in the
    // guarded region, as the platform's probe raises for it.
    ProbeForWrite(call.Output, sizeof(AsioChannelStateTable), StateTableAlignment);
    const ULONG error = AsioGetChannelStates(call.Client, reinterpret_cast<AsioChannelStateTable*>(call.Output));
    call.ByteCount = error == AsioOk ? sizeof(AsioChannelStateTable) : 0;
    return error;
}

ULONG AsioWatchChannelStatesHandler(AsioCall& call) {
    PAGED_CODE();
    if (!call.Input) return AsioErrBadArgument;
    if (call.InputLength < sizeof(AsioClientHandle) + sizeof(ULONG64)) return AsioErrShortBuffer;
    if (!call.Client || !call.Context) return AsioErrInvalidHandle;
    ULONG64 address;
    RtlCopyMemory(&address, call.Input + sizeof(AsioClientHandle), sizeof address);
    // The worker thread fills the watched table later as 32-bit words, so
    // its alignment is checked now, while the caller can be told.
    if (address != 0)
        ProbeForWrite(reinterpret_cast<PVOID>(ULONG_PTR(address)), sizeof(AsioChannelStateTable), StateTableAlignment);
    return AsioWatchChannelStates(call.Context, address) ? AsioOk : AsioErrNoNotification;
}
