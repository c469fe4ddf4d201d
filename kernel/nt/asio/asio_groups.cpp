// Device groups: the driver has one group configuration per card, all of
// the same name, which makes exactly one group. It holds every card's
// devices, card by card, inputs then outputs.
#include "card/card_life.h"
#include "channel/channel.h"
#include "nt/asio/asio.h"
#include "nt/driver/card_instance.h"

namespace {

constexpr ULONG GroupCount = 1;
constexpr ULONG PrefixedCards = 4;  // "Card 1 " .. "Card 4 "; later cards carry no prefix

bool SelectDeviceGroup(ULONG group) { return group < GroupCount; }

// Appends text to a zero-terminated name of `capacity` bytes, cutting it.
void Append(char* name, ULONG capacity, ULONG* length, const char* text) {
    for (; *text && *length + 1 < capacity; ++text) name[(*length)++] = *text;
    name[*length] = 0;
}
void AppendWide(char* name, ULONG capacity, ULONG* length, const WCHAR* text) {
    for (; *text && *length + 1 < capacity; ++text) name[(*length)++] = *text < 0x80 ? char(*text) : '?';
    name[*length] = 0;
}

void BuildGroupName(char (&name)[64]) {
    ULONG length = 0;
    name[0] = 0;
    CardInstance* cursor;
    CardObject* first = FirstCard(&cursor);
    if (!first) return;
    if (!NextCard(&cursor)) {
        AppendWide(name, sizeof name, &length, DeviceGroupName);
        return;
    }
    bool separator = false;
    for (CardObject* card = FirstCard(&cursor); card; card = NextCard(&cursor)) {
        if (separator) Append(name, sizeof name, &length, ", ");
        separator = true;
        if (card->CardNumber < PrefixedCards) {
            const char prefix[] = {'C', 'a', 'r', 'd', ' ', char('1' + card->CardNumber), ' ', 0};
            Append(name, sizeof name, &length, prefix);
        }
        AppendWide(name, sizeof name, &length, DeviceGroupName);
    }
}

// Walks the group's members: for each card in card order its records, in
// the order they were made (inputs, then outputs). Calls visit(record) and
// stops when it answers false. The caller holds g_AsioMutex.
template <class Visit>
void GroupMemberList(Visit visit) {
    CardInstance* cursor;
    for (CardObject* card = FirstCard(&cursor); card; card = NextCard(&cursor)) {
        for (auto* record = static_cast<AsioDeviceRecord*>(ListFirst(g_AsioDeviceRecords)); record;
             record = static_cast<AsioDeviceRecord*>(ListNext(g_AsioDeviceRecords, record)))
            if (record->Card == card && !visit(record)) return;
    }
}

ULONG GroupArgument(const AsioCall& call, PULONG group) {
    if (!call.Input) return AsioErrBadArgument;
    if (call.InputLength < sizeof(AsioClientHandle) + sizeof(ULONG)) return AsioErrShortBuffer;
    if (!call.Client) return AsioErrInvalidHandle;
    RtlCopyMemory(group, call.Input + sizeof(AsioClientHandle), sizeof *group);
    return AsioOk;
}

}  // namespace

ULONG AsioGetGroupCountHandler(AsioCall& call) {
    PAGED_CODE();
    if (!call.Client) return AsioErrInvalidHandle;
    if (!call.Output) return AsioErrBadArgument;
    if (call.OutputLength < sizeof(ULONG)) return AsioErrShortBuffer;
    const ULONG count = GroupCount;
    RtlCopyMemory(call.Output, &count, sizeof count);
    call.ByteCount = sizeof count;
    return AsioOk;
}

ULONG AsioGetGroupHandler(AsioCall& call) {
    PAGED_CODE();
    ULONG group = 0;
    ULONG error = GroupArgument(call, &group);
    if (error != AsioOk) return error;
    if (!call.Output) return AsioErrBadArgument;
    if (call.OutputLength < sizeof(AsioDeviceGroup)) return AsioErrShortBuffer;
    if (!SelectDeviceGroup(group)) return AsioErrIndexRange;
    AsioDeviceGroup reply{};
    {
        AsioMutexScope lock;
        GroupMemberList([&](AsioDeviceRecord*) {
            ++reply.MemberCount;
            return true;
        });
        BuildGroupName(reply.Name);
    }
    RtlCopyMemory(call.Output, &reply, sizeof reply);
    call.ByteCount = sizeof reply;
    return AsioOk;
}

ULONG AsioGetGroupMembersHandler(AsioCall& call) {
    PAGED_CODE();
    ULONG group = 0;
    ULONG error = GroupArgument(call, &group);
    if (error != AsioOk) return error;
    const ULONG capacity = call.Output ? call.OutputLength / sizeof(ULONG) : 0;
    ULONG written = 0;
    if (SelectDeviceGroup(group) && capacity) {
        AsioMutexScope lock;
        GroupMemberList([&](AsioDeviceRecord* record) {
            RtlCopyMemory(call.Output + written * sizeof(ULONG), &record->DeviceId, sizeof(ULONG));
            return ++written < capacity;
        });
    }
    call.ByteCount = written * sizeof(ULONG);
    return AsioOk;
}
