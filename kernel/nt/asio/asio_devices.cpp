// The ASIO device records: one per stereo pair and direction of every card
// that joined the ASIO layer, the device table a client gets mapped
// read-only into its process, the lookup of a client's device by channel
// number, and the table of ASIO buffer sizes.
//
// Contract: records are added and removed on the PnP path (card start and
// removal) and owned or freed by claims; those changes and every walk that
// must not see a record go run under g_AsioMutex. Single lookups
// (FindClientDevice) rely on the list's own spin lock and run while the
// card is present.
#include "channel/channel.h"
#include "nt/asio/asio.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/driver_globals.h"
#include "os/os.h"

ListHead* g_AsioDeviceRecords = nullptr;
volatile LONG g_AsioInputChannels = 0;
volatile LONG g_AsioOutputChannels = 0;

namespace {

// Per direction, the first-channel numbers in use lie below this bound
// (eight cards of 64 pairs per direction, numbered in steps of 2).
constexpr ULONG FirstChannelSlots = MaxCards * MaxPairsPerDirection;

// Views of the buffer-size entries, one per process that asked, kept until
// the last device record goes. The entries are copied into contiguous
// memory of their own: only that can be mapped into a process.
constexpr ULONG BufferSizeViewSlots = 64;
struct BufferSizeView {
    ProcessMapping* Mapping;
    PVOID Entries;
};
BufferSizeView g_BufferSizeViews[BufferSizeViewSlots];

// The low 16 bits of a card's device ids: the card's stereo base plus the
// pair's place among the card's pairs, inputs first, so that no two pairs of
// any card or direction share an id.
ULONG DeviceIdOf(const CardObject* card, ULONG input_pairs, ULONG direction, ULONG pair) {
    const ULONG number = card->StereoBase + (direction == DirectionInput ? pair : input_pairs + pair);
    return AsioDeviceIdTag << 16 | (number & 0xFFFF);
}

// Marks the first-channel numbers that the records of each direction hold.
void CollectUsedFirstChannels(bool used[2][FirstChannelSlots]) {
    for (auto* record = static_cast<AsioDeviceRecord*>(ListFirst(g_AsioDeviceRecords)); record;
         record = static_cast<AsioDeviceRecord*>(ListNext(g_AsioDeviceRecords, record))) {
        const ULONG slot = record->FirstChannel / 2;
        if (slot < FirstChannelSlots) used[record->Input ? 0 : 1][slot] = true;
    }
}

// The lowest free first-channel number of a direction. Numbers of records
// that stay are never changed, and a card that joins again after another
// left takes the numbers that became free, so two records of one direction
// never share a number (the key of FindClientDevice).
ULONG TakeFirstChannel(bool used[FirstChannelSlots]) {
    for (ULONG slot = 0; slot < FirstChannelSlots; ++slot) {
        if (!used[slot]) {
            used[slot] = true;
            return 2 * slot;
        }
    }
    return ~0u;
}

// The list keeps each direction's records in first-channel order, so the
// device table (built in list order) and the channel numbers that find a
// record agree also after a card that left came back with the lower
// numbers.
bool GoesBefore(const void* item, const void* linked) {
    const auto* record = static_cast<const AsioDeviceRecord*>(item);
    const auto* other = static_cast<const AsioDeviceRecord*>(linked);
    return other->Input == record->Input && other->FirstChannel > record->FirstChannel;
}

AsioDeviceRecord* AddAsioDeviceRecord(CardObject* card, ULONG id, Channel* channel, ULONG input, ULONG first_channel) {
    if (!g_AsioDeviceRecords) {
        g_AsioDeviceRecords = ListCreate(sizeof(AsioDeviceRecord));
        if (!g_AsioDeviceRecords) return nullptr;
    }
    auto* record = static_cast<AsioDeviceRecord*>(ListAllocItem(g_AsioDeviceRecords));
    if (!record) return nullptr;
    record->Card = card;
    record->DeviceId = id;
    record->Pair = channel;
    record->Input = input;
    record->FirstChannel = first_channel;
    ULONG bytes_per_sample = 0;
    record->SampleType = AsioSampleTypeOf(channel, &bytes_per_sample);
    record->BytesPerSample = bytes_per_sample;
    record->DmaBytesPerSample = sizeof(ULONG);
    ListInsertOrdered(g_AsioDeviceRecords, record, GoesBefore);
    InterlockedExchangeAdd(input ? &g_AsioInputChannels : &g_AsioOutputChannels, 2);
    return record;
}

// Retires every record of the card. A claimed record stays allocated, marked
// gone (no card), until its owner's release lets it go
// (AsioReleaseGoneRecord).
void RemoveRecordsOf(CardObject* card) {
    if (!g_AsioDeviceRecords) return;
    auto* record = static_cast<AsioDeviceRecord*>(ListFirst(g_AsioDeviceRecords));
    while (record) {
        auto* next = static_cast<AsioDeviceRecord*>(ListNext(g_AsioDeviceRecords, record));
        if (record->Card == card) {
            InterlockedExchangeAdd(record->Input ? &g_AsioInputChannels : &g_AsioOutputChannels, -2);
            if (ListRetireItem(g_AsioDeviceRecords, record, nullptr)) {
                if (record->Owner)
                    record->Card = nullptr;
                else
                    ListReleaseItem(g_AsioDeviceRecords, record);
            }
        }
        record = next;
    }
}

void ReleaseBufferSizeView(BufferSizeView& view) {
    if (view.Mapping) OsReleaseProcessMapping(&view.Mapping);
    if (view.Entries) OsFreeContiguous(&view.Entries);
}

void ReleaseBufferSizeViews() {
    for (BufferSizeView& view : g_BufferSizeViews) ReleaseBufferSizeView(view);
}

// The user address of the entries' view in the current process, made on the
// first call; 0 when it cannot be had.
ULONG64 BufferSizeEntriesView(const AsioBufferSizeTable& table, ULONG count) {
    PEPROCESS process = PsGetCurrentProcess();
    BufferSizeView* free_view = nullptr;
    for (BufferSizeView& view : g_BufferSizeViews) {
        if (view.Mapping && view.Mapping->Owner == process) return view.Mapping->UserAddress;
        if (!view.Mapping && !free_view) free_view = &view;
    }
    if (!free_view) return 0;
    const ULONG bytes = count * sizeof(ULONG);
    free_view->Entries = OsAllocContiguous(bytes);
    if (!free_view->Entries) return 0;
    RtlCopyMemory(free_view->Entries, table.Entries, bytes);
    free_view->Mapping = OsMapToProcess(free_view->Entries, bytes, PAGE_READONLY);
    if (!free_view->Mapping) {
        ReleaseBufferSizeView(*free_view);
        return 0;
    }
    return free_view->Mapping->UserAddress;
}

void CopyName(char (&to)[32], const WCHAR* from) {
    ULONG i = 0;
    for (; i + 1 < sizeof to && from[i]; ++i) to[i] = from[i] < 0x80 ? char(from[i]) : '?';
    to[i] = 0;
}

// The device table in zeroed contiguous memory: header, input entries,
// output entries. Kernel addresses of the entries in the header.
ULONG BuildAsioDeviceList(PVOID* memory, PULONG size) {
    AsioMutexScope lock;
    const ULONG inputs = ULONG(g_AsioInputChannels) / 2;
    const ULONG outputs = ULONG(g_AsioOutputChannels) / 2;
    if (!g_AsioDeviceRecords || inputs + outputs == 0) return AsioErrNothingToDo;
    const ULONG bytes = sizeof(AsioDeviceList) + sizeof(AsioDeviceEntry) * (inputs + outputs);
    auto* list = static_cast<AsioDeviceList*>(OsAllocContiguous(bytes));
    if (!list) return AsioErrNoMemory;
    RtlZeroMemory(list, bytes);
    auto* entries = reinterpret_cast<AsioDeviceEntry*>(list + 1);
    ULONG made[2] = {0, 0};
    for (auto* record = static_cast<AsioDeviceRecord*>(ListFirst(g_AsioDeviceRecords)); record;
         record = static_cast<AsioDeviceRecord*>(ListNext(g_AsioDeviceRecords, record))) {
        const ULONG direction = record->Input ? 0 : 1;
        if (made[direction] >= (direction == 0 ? inputs : outputs)) continue;
        AsioDeviceEntry& entry = entries[(direction == 0 ? 0 : inputs) + made[direction]++];
        entry.Direction = direction;
        entry.DeviceId = record->DeviceId;
        entry.ChannelCount = 2;
        if (record->Pair) CopyName(entry.Name, record->Pair->Name);
    }
    list->InputCount = made[0];
    list->OutputCount = made[1];
    *memory = list;
    *size = bytes;
    return AsioOk;
}

}  // namespace

ULONG RegisterCardAsioDevices(CardObject* card) {
    PAGED_CODE();
    if (!card) return 0;
    StreamGroup* group = card->StereoGroup;
    if (!group) return 1;  // nothing to offer
    AsioMutexScope lock;
    // A card restarted after an FPGA reload comes through its start again
    // with its records still in place.
    for (auto* record = static_cast<AsioDeviceRecord*>(ListFirst(g_AsioDeviceRecords)); record;
         record = static_cast<AsioDeviceRecord*>(ListNext(g_AsioDeviceRecords, record)))
        if (record->Card == card) return 1;
    bool used[2][FirstChannelSlots] = {};
    CollectUsedFirstChannels(used);
    const ULONG input_pairs = group->PairCount[DirectionInput];
    for (ULONG direction = DirectionInput; direction <= DirectionOutput; ++direction) {
        for (ULONG pair = 0; pair < group->PairCount[direction] && pair < MaxPairsPerDirection; ++pair) {
            Channel* channel = group->Pairs[direction][pair];
            if (!channel) continue;
            const ULONG input = direction == DirectionInput ? 1 : 0;
            const ULONG first = TakeFirstChannel(used[direction]);
            if (first == ~0u ||
                !AddAsioDeviceRecord(card, DeviceIdOf(card, input_pairs, direction, pair), channel, input, first)) {
                RemoveRecordsOf(card);
                return 0;
            }
        }
    }
    return 1;
}

void RemoveCardAsioDevices(CardObject* card) {
    PAGED_CODE();
    // No records, nothing to do: the list is made and destroyed on the PnP
    // path only, which is serialised.
    if (!card || !g_AsioDeviceRecords) return;
    AsioMutexScope lock;
    // The clients holding devices of the card have released them already
    // (AsioReleaseCardClients); a record still claimed stays until its owner
    // lets it go.
    RemoveRecordsOf(card);
    if (g_AsioDeviceRecords && !ListFirst(g_AsioDeviceRecords)) {
        // Gone records still claimed keep the list until they are released.
        ListDestroy(&g_AsioDeviceRecords);
        ReleaseBufferSizeViews();
    }
}

void AsioReleaseGoneRecord(AsioDeviceRecord* record) {
    if (!record || record->Card || !g_AsioDeviceRecords) return;
    ListReleaseItem(g_AsioDeviceRecords, record);
    if (!ListFirst(g_AsioDeviceRecords)) ListDestroy(&g_AsioDeviceRecords);
}

ULONG FindClientDevice(AsioClient* client, ULONG channel, bool use_slots, ULONG input, AsioDeviceRecord** record,
                       AsioDeviceSlot** slot) {
    if (!client || !record || !slot) return AsioErrBadArgument;
    *record = nullptr;
    *slot = nullptr;
    if (client->Mode == ListedDevices || use_slots) {
        const ULONG pair = channel / 2;
        const ULONG count = input ? client->InputSlotCount : client->OutputSlotCount;
        AsioDeviceSlot* slots = input ? client->InputSlots : client->OutputSlots;
        if (pair >= count || !slots) return AsioErrIndexRange;
        *slot = &slots[pair];
        *record = slots[pair].Record;
        return *record ? AsioOk : AsioErrIndexRange;
    }
    const ULONG64 key = ULONG64(input ? 1 : 0) | ULONG64(channel & ~1u) << 32;
    auto* found = static_cast<AsioDeviceRecord*>(ListFindByKey(g_AsioDeviceRecords, AsioRecordKeyOffset, &key));
    if (!found) return AsioErrIndexRange;
    *record = found;
    *slot = found->Slot;
    return AsioOk;
}

ULONG AsioGetDeviceListHandler(AsioCall& call) {
    PAGED_CODE();
    AsioClient* client = call.Client;
    if (!client) return AsioErrInvalidHandle;
    if (!call.Input || !call.Output) return AsioErrBadArgument;
    if (call.InputLength < sizeof(AsioDeviceListRequest) || call.OutputLength < sizeof(ULONG64))
        return AsioErrShortBuffer;
    ULONG rebuild;
    RtlCopyMemory(&rebuild, call.Input + offsetof(AsioDeviceListRequest, Rebuild), sizeof rebuild);

    ULONG64 user_address = 0;
    if (rebuild == 0 && client->DeviceListMemory && client->DeviceListMapping) {
        user_address = client->DeviceListMapping->UserAddress;
    } else {
        PVOID memory = nullptr;
        ULONG size = 0;
        ULONG error = BuildAsioDeviceList(&memory, &size);
        if (error != AsioOk) return error;
        ProcessMapping* mapping = OsMapToProcess(memory, size, PAGE_READONLY);
        if (!mapping) {
            OsFreeContiguous(&memory);
            return AsioErrNoResources;
        }
        AsioReleaseDeviceList(client);
        // The header carries the entries' addresses as the process sees them.
        auto* list = static_cast<AsioDeviceList*>(memory);
        list->Inputs = mapping->UserAddress + sizeof(AsioDeviceList);
        list->Outputs = list->Inputs + ULONG64(list->InputCount) * sizeof(AsioDeviceEntry);
        client->DeviceListMemory = memory;
        client->DeviceListMapping = mapping;
        user_address = mapping->UserAddress;
    }
    RtlCopyMemory(call.Output, &user_address, sizeof user_address);
    call.ByteCount = sizeof user_address;
    return AsioOk;
}

void AsioReleaseDeviceList(AsioClient* client) {
    PAGED_CODE();
    if (!client) return;
    if (client->DeviceListMapping) OsReleaseProcessMapping(&client->DeviceListMapping);
    if (client->DeviceListMemory) OsFreeContiguous(&client->DeviceListMemory);
}

ULONG AsioGetBufferSizeListHandler(AsioCall& call) {
    PAGED_CODE();
    // The output first: a missing or empty selection is a bad argument only
    // once the reply has its room.
    if (!call.Output) return AsioErrBadArgument;
    if (call.OutputLength < sizeof(AsioBufferSizeList)) return AsioErrShortBuffer;
    if (!call.Input || call.InputLength == 0) return AsioErrBadArgument;
    const AsioBufferSizeTable& table = g_AsioBufferSizes;
    AsioBufferSizeList reply{};
    reply.EntryCount = table.Valid ? table.EntryCount : 0;
    reply.MinSize = table.MinSize;
    reply.MaxSize = table.MaxSize;
    if (reply.EntryCount > AsioBufferSizeEntriesMax) reply.EntryCount = AsioBufferSizeEntriesMax;
    if (reply.EntryCount) {
        // One view per process: a host asks again whenever its dialog opens.
        AsioMutexScope lock;
        reply.Entries = BufferSizeEntriesView(table, reply.EntryCount);
    }
    RtlCopyMemory(call.Output, &reply, sizeof reply);
    call.ByteCount = sizeof reply;
    return AsioOk;
}

ULONG AsioCheckDeviceIds(const AsioCall& call, ULONG n) {
    // In 64 bits: 48 + 4n must not wrap for a hostile n.
    if (ULONG64(call.InputLength) < ULONG64(sizeof(AsioOpenContextRequest)) + 4 * ULONG64(n)) return AsioErrShortBuffer;
    // More ids than there are devices: some of them name no device.
    const ULONG64 records = (ULONG64(ULONG(g_AsioInputChannels)) + ULONG64(ULONG(g_AsioOutputChannels))) / 2;
    if (n > records) return AsioErrUnknownDevice;
    return AsioOk;
}

CardObject* FirstCard(CardInstance** cursor) {
    *cursor = g_DriverGlobals ? g_DriverGlobals->CardInstances : nullptr;
    while (*cursor && !(*cursor)->Card) *cursor = (*cursor)->Next;
    return *cursor ? (*cursor)->Card : nullptr;
}

CardObject* NextCard(CardInstance** cursor) {
    if (*cursor) *cursor = (*cursor)->Next;
    while (*cursor && !(*cursor)->Card) *cursor = (*cursor)->Next;
    return *cursor ? (*cursor)->Card : nullptr;
}
