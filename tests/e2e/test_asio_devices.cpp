// The ASIO device records of the cards, the device table mapped into a
// client's process, groups, claims and channel states, on machines with one
// and two cards.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "asio_device_requests.h"
#include "card/pci_config.h"
#include "channel/channel.h"
#include "clock/clock.h"
#include "clock/clock_rate.h"
#include "control/process.h"
#include "km/seh.h"
#include "machine_fixture.h"
#include "nt/asio/asio_clock.h"
#include "shared/card_init_code.h"

namespace {

using test::AsioHandle;
using test::AsioId;
using test::DeviceRecords;
using test::DriverMachine;
using test::RecordWithId;
using test::ReloadCardNumbered;

// Checks the driver's ASIO device records and what clients get from them: ids and channel numbers,
// the mapped device table, groups, claims and channel states. Tests plug one or two simulated
// cards, send requests through AsioHandle, and compare the answers with the driver's own records
// and channels. Most requests need just a handle, whereas claims need an opened context first, and
// a watched state table follows the slots that its client holds. Buffers are filled with a marker
// beforehand, so that words the driver left alone can be told from words it wrote.
class AsioDevices : public testing::Test {
protected:
    // Cards get their numbers in the order they are plugged, and the tests build ids on that:
    // AsioId(1, 0, 7) is input pair 7 of the second card plugged.
    void Boot(size_t cards) {
        ASSERT_EQ(m_.loaded, STATUS_SUCCESS);
        for (size_t i = 0; i < cards; ++i) ASSERT_EQ(m_.PlugAndStart(), STATUS_SUCCESS) << "card " << i;
    }
    DriverMachine m_;
};

// No two records of a direction share a first channel (the lookup key), and
// no two records share an id.
void ExpectDistinctKeys() {
    // Direction is part of the key because inputs and outputs are counted separately: input pair 0
    // and output pair 0 of a card both start at channel 0 without clashing.
    std::set<std::pair<ULONG, ULONG>> keys;
    std::set<ULONG> ids;
    for (AsioDeviceRecord* r : DeviceRecords()) {
        // A set's insert reports false for a key already present. These are expectations, not
        // assertions, so one run lists every duplicate.
        EXPECT_TRUE(keys.insert({r->Input, r->FirstChannel}).second)
            << "first channel " << r->FirstChannel << " twice, input " << r->Input;
        EXPECT_TRUE(ids.insert(r->DeviceId).second) << std::hex << "id 0x" << r->DeviceId << " twice";
    }
}

TEST_F(AsioDevices, TwoCardsGiveDistinctIdsAndFirstChannelsCountedPerDirectionAcrossARestart) {
    Boot(2);
    auto records = DeviceRecords();
    // Two cards with 64 input and 64 output pairs each give 256 records. The channel counters hold
    // 256 for another reason: 2 cards of 64 pairs of 2 channels, per direction.
    ASSERT_EQ(records.size(), 256u);
    EXPECT_EQ(g_AsioInputChannels, 256);
    EXPECT_EQ(g_AsioOutputChannels, 256);
    // Runs through the records in step with the loops, which fixes their order as card, direction,
    // pair. Record 200, for example, is card 1, output pair 8 (128 + 64 + 8), and its first
    // channel is 128 + 16 = 144.
    size_t at = 0;
    for (ULONG card = 0; card < 2; ++card) {
        for (ULONG direction = 0; direction < 2; ++direction) {
            for (ULONG pair = 0; pair < 64; ++pair, ++at) {
                SCOPED_TRACE(testing::Message() << "card " << card << " direction " << direction << " pair " << pair);
                AsioDeviceRecord* r = records[at];
                EXPECT_EQ(r->Card->CardNumber, card);
                EXPECT_EQ(r->Input, direction == 0 ? 1u : 0u);
                EXPECT_EQ(r->DeviceId, AsioId(card, direction, pair));
                EXPECT_EQ(r->FirstChannel, 128 * card + 2 * pair);
                EXPECT_EQ(r->Pair, r->Card->StereoGroup->Pairs[direction][pair]);
                EXPECT_EQ(r->DmaBytesPerSample, 4u);
                EXPECT_EQ(r->Owner, nullptr);
            }
        }
    }

    // A start that comes again (the restart after an FPGA reload) adds
    // nothing.
    EXPECT_EQ(RegisterCardAsioDevices(DriverMachine::InstanceNumbered(1)->Card), 1u);
    EXPECT_EQ(DeviceRecords().size(), 256u);

    // The first card leaves and comes back: the second keeps its numbers,
    // the first takes the free ones again instead of doubling the second's.
    ASSERT_EQ(m_.machine.StopCard(0), STATUS_SUCCESS);
    EXPECT_EQ(DeviceRecords().size(), 128u);
    EXPECT_EQ(g_AsioInputChannels, 128);
    // The remaining card is not renumbered when the first one leaves: its first record still
    // starts at channel 128.
    EXPECT_EQ(DeviceRecords().front()->FirstChannel, 128u);
    ASSERT_EQ(m_.machine.StartCard(0), STATUS_SUCCESS);
    ASSERT_EQ(DeviceRecords().size(), 256u);
    ExpectDistinctKeys();
    // Only the range is checked. Together with the distinct keys above, it shows that the returned
    // card filled the gap from 0 to 127 and took no number of the second card.
    for (AsioDeviceRecord* r : DeviceRecords()) {
        if (r->Card->CardNumber == 0) {
            EXPECT_LT(r->FirstChannel, 128u) << "card 0 pair " << r->Pair->PairIndex;
        }
    }
}

// Cuts the simulated FPGA reload to 100 ms, so that a test that reloads a card does not wait long
// for it.
sim::hw::CardModelParameters QuickReload() {
    sim::hw::CardModelParameters parameters;
    parameters.fpga_reload_ns = 100'000'000;
    return parameters;
}

// After the first of two cards is reloaded its records come back with the
// lowest channel numbers: the device table lists them first too, so the
// entry a host takes for channel 0 is the device that channel 0 finds.
TEST_F(AsioDevices, ReloadedFirstCardIsListedInTheOrderItsChannelsAreNumbered) {
    ASSERT_EQ(m_.loaded, STATUS_SUCCESS);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(m_.PlugAndStart(QuickReload()), STATUS_SUCCESS);
    ASSERT_EQ(ReloadCardNumbered(0), ic_Ok);
    ASSERT_EQ(DeviceRecords().size(), 256u);
    ExpectDistinctKeys();

    AsioHandle handle;
    // The 1 is the rebuild flag, which makes the driver build the table from the records as they
    // stand after the reload.
    AsioDeviceListRequest request{handle.Handle(), 1};
    ULONG64 address = 0;
    ASSERT_EQ(handle.Call(IOCTL_ASIO_GET_DEVICE_LIST, &request, sizeof request, &address, sizeof address), AsioOk);
    const auto* list = reinterpret_cast<const AsioDeviceList*>(address);
    ASSERT_EQ(list->InputCount, 128u);
    ASSERT_EQ(list->OutputCount, 128u);
    const auto* inputs = reinterpret_cast<const AsioDeviceEntry*>(list->Inputs);
    const auto* outputs = reinterpret_cast<const AsioDeviceEntry*>(list->Outputs);
    for (ULONG direction = 0; direction < 2; ++direction) {
        const AsioDeviceEntry* entries = direction == 0 ? inputs : outputs;
        for (ULONG entry = 0; entry < 128; ++entry) {
            SCOPED_TRACE(testing::Message() << "direction " << direction << " entry " << entry);
            // Goes from the table entry back to the driver's record by id, then checks that entry
            // n holds channels 2n and 2n + 1. Entry 70, for example, must be pair 6 of the second
            // card, with first channel 140.
            AsioDeviceRecord* record = RecordWithId(entries[entry].DeviceId);
            ASSERT_TRUE(record);
            ASSERT_EQ(record->FirstChannel, 2 * entry);
            EXPECT_EQ(record->DeviceId, AsioId(entry / 64, direction, entry % 64));
        }
    }

    // A host of the whole list claims the entries of its channel 0 and finds
    // them as channel 0.
    ASSERT_EQ(handle.OpenContext(), AsioOk);
    ASSERT_EQ(handle.Claim({inputs[0].DeviceId, outputs[0].DeviceId}), AsioOk);
    // Looks channel 0 up in both directions. A slot comes back only for a device the client has
    // claimed, so a non-null one proves that the entry listed first and the device numbered 0 are
    // the same.
    for (ULONG input : {1u, 0u}) {
        AsioDeviceRecord* record = nullptr;
        AsioDeviceSlot* slot = nullptr;
        ASSERT_EQ(FindClientDevice(handle.Client(), 0, false, input, &record, &slot), AsioOk);
        EXPECT_EQ(record->Card->CardNumber, 0u);
        EXPECT_NE(slot, nullptr) << "channel 0 is the claimed device, input " << input;
    }
}

TEST_F(AsioDevices, DeviceTableIsMappedReadOnlyIntoTheCallersProcess) {
    Boot(1);
    // Views belong to a process, so the client runs in one of its own. Its list of views then
    // holds nothing but what these requests mapped.
    PEPROCESS host = sim::CreateProcess("host");
    {
        sim::ProcessScope scope(host);
        AsioHandle handle;
        AsioDeviceListRequest request{handle.Handle(), 0};
        ULONG64 address = 0;
        ULONG bytes = 0;
        ASSERT_EQ(handle.Call(IOCTL_ASIO_GET_DEVICE_LIST, &request, sizeof request, &address, sizeof address, &bytes),
                  AsioOk);
        EXPECT_EQ(bytes, 8u);
        ASSERT_NE(address, 0u);
        EXPECT_FALSE(sim::IsKernelAddress(reinterpret_cast<void*>(address), 1)) << "a user address";

        // The view's protection, and a write into it faults.
        bool in_view = false;
        // Finds the view whose range contains the table's address, the end being exclusive. The
        // in_view flag is needed because the protection check would be skipped without notice if
        // no view matched.
        for (const sim::UserView& view : sim::ProcessViews(host)) {
            const auto base = reinterpret_cast<ULONG64>(view.address);
            if (address >= base && address < base + view.length) {
                in_view = true;
                EXPECT_EQ(view.protection, ULONG(PAGE_READONLY));
            }
        }
        EXPECT_TRUE(in_view);
        // ProbeForWrite reports a page it cannot write by raising a structured exception. Starting
        // from STATUS_SUCCESS makes a probe that passes fail the comparison below.
        NTSTATUS fault = STATUS_SUCCESS;
        __try {
            ProbeForWrite(reinterpret_cast<PVOID>(address), sizeof(AsioDeviceList), 1);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            fault = GetExceptionCode();
        }
        EXPECT_EQ(fault, STATUS_ACCESS_VIOLATION);

        // The table as the process reads it.
        const auto* list = reinterpret_cast<const AsioDeviceList*>(address);
        ASSERT_EQ(list->InputCount, 64u);
        ASSERT_EQ(list->OutputCount, 64u);
        // The arrays follow the 24-byte header directly, inputs first. With 64 entries of 56
        // bytes, 3584 in all, the outputs begin 3608 bytes after the table's address.
        EXPECT_EQ(list->Inputs, address + 24);
        EXPECT_EQ(list->Outputs, address + 24 + 64 * 56);
        const auto* inputs = reinterpret_cast<const AsioDeviceEntry*>(list->Inputs);
        const auto* outputs = reinterpret_cast<const AsioDeviceEntry*>(list->Outputs);
        // First and last pair of each direction. Names count channels from 1, so pair 63 is
        // 127-128, and the first number is padded to three places, which explains the extra spaces
        // before 1-2.
        struct Row {
            const AsioDeviceEntry* entry;
            ULONG direction, id;
            const char* name;
        } rows[] = {
            {&inputs[0], 0, AsioId(0, 0, 0), "DAW In   1-2"},
            {&inputs[63], 0, AsioId(0, 0, 63), "DAW In 127-128"},
            {&outputs[0], 1, AsioId(0, 1, 0), "DAW Out   1-2"},
            {&outputs[63], 1, AsioId(0, 1, 63), "DAW Out 127-128"},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(row.entry->Direction, row.direction);
            EXPECT_EQ(row.entry->DeviceId, row.id);
            EXPECT_EQ(row.entry->ChannelCount, 2u);
            EXPECT_EQ(row.entry->Reserved0, 0u);
            EXPECT_STREQ(row.entry->Name, row.name);
        }

        // Without the rebuild flag the same table; with it a new one, and
        // the old view goes.
        ULONG64 again = 0;
        ASSERT_EQ(handle.Call(IOCTL_ASIO_GET_DEVICE_LIST, &request, sizeof request, &again, sizeof again), AsioOk);
        EXPECT_EQ(again, address);
        request.Rebuild = 1;
        ASSERT_EQ(handle.Call(IOCTL_ASIO_GET_DEVICE_LIST, &request, sizeof request, &again, sizeof again), AsioOk);
        // Counts the views instead of comparing addresses, since a new table may well land where
        // the old one was. One view means that the old mapping was removed.
        EXPECT_EQ(sim::ProcessViews(host).size(), 1u);

        // The buffer sizes: mapped read-only once per process.
        AsioBufferSizeList sizes{};
        const UCHAR selection[4] = {};
        ASSERT_EQ(
            handle.Call(IOCTL_ASIO_GET_BUFFER_SIZE_LIST, selection, sizeof selection, &sizes, sizeof sizes, &bytes),
            AsioOk);
        EXPECT_EQ(bytes, 20u);
        ASSERT_EQ(sizes.EntryCount, g_AsioBufferSizes.EntryCount);
        const ULONG64 entries_address = sizes.Entries;  // packed: read by value
        ASSERT_NE(entries_address, 0u);
        const auto* entries = reinterpret_cast<const ULONG*>(entries_address);
        // Index 0 is the automatic choice and not a size in itself, so the real sizes run from
        // index 1, the smallest, to the last index, the largest.
        EXPECT_EQ(entries[0], 1u) << "automatic first";
        EXPECT_EQ(entries[1], sizes.MinSize);
        EXPECT_EQ(entries[sizes.EntryCount - 1], sizes.MaxSize);
        AsioBufferSizeList again_sizes{};
        ASSERT_EQ(
            handle.Call(IOCTL_ASIO_GET_BUFFER_SIZE_LIST, selection, sizeof selection, &again_sizes, sizeof again_sizes),
            AsioOk);
        // The cast copies the packed member, because the macro takes its arguments by reference
        // and a reference cannot be bound to a packed field. An equal address shows that the
        // second request reused the mapping.
        EXPECT_EQ(ULONG64(again_sizes.Entries), entries_address);
        // Two views by now: the device table and the buffer sizes.
        EXPECT_EQ(sim::ProcessViews(host).size(), 2u);
    }
    // The view still there is the list of buffer sizes, which is mapped per process and so
    // outlives the client that asked for it.
    EXPECT_EQ(sim::ProcessViews(host).size(), 1u) << "the client's close releases its table";
    sim::EndProcess(host);
}

TEST_F(AsioDevices, ClaimsTakeFreeDevicesOnlyAndAFailedClaimLeavesNoneTaken) {
    Boot(2);
    AsioHandle first, second;
    ASSERT_EQ(first.OpenContext(), AsioOk);
    ASSERT_EQ(second.OpenContext(), AsioOk);
    const ULONG held = AsioId(0, 1, 5);
    ASSERT_EQ(first.Claim({AsioId(0, 0, 5), held}), AsioOk);
    // Kept in a variable because the channel belongs to the card and not to the claim, so it can
    // be examined again after the release.
    Channel* held_pair = RecordWithId(held)->Pair;
    EXPECT_TRUE(held_pair->Open);
    EXPECT_TRUE(held_pair->AsioOwned);
    EXPECT_EQ(first.Client()->InputSlotCount, 1u);
    EXPECT_EQ(first.Client()->OutputSlotCount, 1u);
    EXPECT_EQ(first.Client()->OutputSlots[0].Record, RecordWithId(held));
    EXPECT_TRUE(first.Client()->OutputSlots[0].Flags & AsioSlotChannelOpen);

    // Both are free devices of the second card. Every failing request below must leave them free,
    // even where it had taken one before it met the id that stopped it.
    const ULONG a = AsioId(1, 0, 7), b = AsioId(1, 1, 9);
    // Count is stated apart from the ids so that the two can disagree. In the wrapping row, 4 *
    // 0x40000000 is 2^32, which is 0 in 32 bits: the computed size would be a mere 48 bytes and
    // seem to fit the buffer. The row with 257 ids asks for one more than the 256 devices present.
    struct Row {
        const char* label;
        std::vector<ULONG> ids;
        ULONG count;  // the n the request states
        ULONG error;
    } rows[] = {
        {"unknown id", {a, 0x12345678}, 2, AsioErrUnknownDevice},
        {"claimed by another client", {b, held}, 2, AsioErrDeviceClaimed},
        {"an id listed twice", {a, b, a}, 3, AsioErrDeviceClaimed},
        {"ids beyond the buffer", {a}, 2, AsioErrShortBuffer},
        {"more ids than devices", std::vector<ULONG>(257, a), 257, AsioErrUnknownDevice},
        {"a count that wraps 48 + 4n", {a, b}, 0x40000000, AsioErrShortBuffer},
        {"no ids", {}, 0, AsioErrNothingToDo},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto request = second.DeviceRequest(row.ids, row.count);
        EXPECT_EQ(second.Call(IOCTL_ASIO_CLAIM_DEVICES, request.data(), ULONG(request.size()), nullptr, 0), row.error);
        // Nothing may remain of the failed claim: no owner, no open channel, no slots. The other
        // client's device must stay with its owner too.
        for (ULONG id : {a, b}) EXPECT_EQ(RecordWithId(id)->Owner, nullptr) << std::hex << id;
        EXPECT_FALSE(RecordWithId(a)->Pair->Open);
        EXPECT_EQ(RecordWithId(held)->Owner, first.Client());
        EXPECT_EQ(second.Client()->Slots, nullptr);
        EXPECT_EQ(second.Client()->InputSlotCount + second.Client()->OutputSlotCount, 0u);
    }

    // The second client takes them once they are free; the release gives the
    // channel back with the routing it had.
    ASSERT_EQ(first.CallHandle(IOCTL_ASIO_RELEASE_DEVICES), AsioOk);
    EXPECT_EQ(RecordWithId(held)->Owner, nullptr);
    EXPECT_FALSE(held_pair->Open);
    EXPECT_FALSE(held_pair->AsioOwned);
    EXPECT_EQ(held_pair->MixerNesting, 0u);
    // Lists the output before the input on purpose. The slots are arranged by direction and not in
    // the order of the request, so the input still lands in its own array.
    ASSERT_EQ(second.Claim({held, a}), AsioOk);
    EXPECT_EQ(RecordWithId(held)->Owner, second.Client());
    EXPECT_EQ(second.Client()->InputSlots[0].Record, RecordWithId(a)) << "inputs first";
    // Device b is free here, so the error can only come from the claim the client already holds.
    EXPECT_EQ(second.Claim({b}), AsioErrAlreadyOpen) << "a second claim would lose the first";
}

TEST_F(AsioDevices, OneGroupHoldsEveryCardsDevicesUnderItsCardPrefixedName) {
    Boot(2);
    AsioHandle handle;
    ULONG count = 0;
    ASSERT_EQ(handle.CallHandle(IOCTL_ASIO_GET_GROUP_COUNT, &count, sizeof count), AsioOk);
    EXPECT_EQ(count, 1u);

    AsioDeviceGroup group{};
    ULONG bytes = 0;
    ASSERT_EQ(handle.CallWord(IOCTL_ASIO_GET_GROUP, 0, &group, sizeof group, &bytes), AsioOk);
    // Four bytes of member count and 64 of name. The full name has 68 characters, so it is cut to
    // 63 and the last byte is left for the terminator.
    EXPECT_EQ(bytes, 68u);
    EXPECT_EQ(group.MemberCount, 256u);
    const std::string full = "Card 1 Nixora K4 Single/Multicard, Card 2 Nixora K4 Single/Multicard";
    EXPECT_EQ(std::string(group.Name), full.substr(0, 63));
    EXPECT_EQ(handle.CallWord(IOCTL_ASIO_GET_GROUP, 1, &group, sizeof group), AsioErrIndexRange);

    // Members in walk order, as many as the buffer holds.
    ULONG ids[130] = {};
    ASSERT_EQ(handle.CallWord(IOCTL_ASIO_GET_GROUP_MEMBERS, 0, ids, sizeof ids, &bytes), AsioOk);
    EXPECT_EQ(bytes, sizeof ids);
    EXPECT_EQ(ids[0], AsioId(0, 0, 0));
    EXPECT_EQ(ids[64], AsioId(0, 1, 0));
    EXPECT_EQ(ids[128], AsioId(1, 0, 0));
    EXPECT_EQ(ids[129], AsioId(1, 0, 1));
    // Unlike the request for the group itself, asking for the members of a group that does not
    // exist succeeds and returns zero bytes.
    ASSERT_EQ(handle.CallWord(IOCTL_ASIO_GET_GROUP_MEMBERS, 1, ids, sizeof ids, &bytes), AsioOk);
    EXPECT_EQ(bytes, 0u);
}

TEST_F(AsioDevices, ChannelStatesShowTheDomainLockAndTheSummaryMarksAChange) {
    Boot(1);
    AsioHandle handle;
    CardObject* card = DriverMachine::InstanceNumbered(0)->Card;
    ASSERT_TRUE(card->Domain && card->Domain->Current);
    // Read from the domain, not assumed, so the test holds whatever lock state the simulated card
    // has reached.
    const ULONG lock = card->Domain->Current->LockState;

    auto table = std::make_unique<AsioChannelStateTable>();
    // Marks every word as unwritten. The first fill then finds each state different, and words
    // beyond the card's channels can be recognised by the marker.
    std::memset(table.get(), 0xEE, sizeof *table);
    ULONG bytes = 0;
    const AsioClientHandle id = handle.Handle();
    // One byte less than the 4100 of a whole table. The request is refused outright instead of
    // being filled in part.
    ASSERT_EQ(handle.Call(IOCTL_ASIO_GET_CHANNEL_STATES, &id, sizeof id, table.get(), 4099), AsioErrShortBuffer);
    ASSERT_EQ(handle.Call(IOCTL_ASIO_GET_CHANNEL_STATES, &id, sizeof id, table.get(), sizeof *table, &bytes), AsioOk);
    EXPECT_EQ(bytes, 4100u);
    EXPECT_EQ(table->Summary, 2u) << "every state changed";
    for (ULONG i : {0u, 1u, 127u}) {
        EXPECT_EQ(table->Inputs[i], lock) << "input " << i;
        EXPECT_EQ(table->Outputs[i], lock) << "output " << i;
    }
    EXPECT_EQ(table->Inputs[128], 0xEEEEEEEEu) << "beyond the card's 64 pairs nothing is written";

    ASSERT_EQ(handle.Call(IOCTL_ASIO_GET_CHANNEL_STATES, &id, sizeof id, table.get(), sizeof *table), AsioOk);
    EXPECT_EQ(table->Summary, 1u) << "a fill that changes nothing";
    // The driver compares with what the caller's buffer holds, not with a copy of its own. One
    // word altered here is therefore enough to turn the summary from 1 to 2, and the fill puts the
    // right state back.
    table->Outputs[5] = 7;
    ASSERT_EQ(handle.Call(IOCTL_ASIO_GET_CHANNEL_STATES, &id, sizeof id, table.get(), sizeof *table), AsioOk);
    EXPECT_EQ(table->Summary, 2u);
    EXPECT_EQ(table->Outputs[5], lock);

    // A watched buffer follows the lock events of a member card's clocks:
    // the claimed pairs only, and not for the TDM bus.
    ASSERT_EQ(handle.OpenContext(), AsioOk);
    // Pair 0 for input but pair 3 for output, so that a table ordered by slot can be told from one
    // ordered by the card's channels.
    ASSERT_EQ(handle.Claim({AsioId(0, 0, 0), AsioId(0, 1, 3)}), AsioOk);
    auto watched = std::make_unique<AsioChannelStateTable>();
    std::memset(watched.get(), 0xEE, sizeof *watched);
    struct {
        AsioClientHandle client;
        ULONG64 address;
    } watch{id, reinterpret_cast<ULONG64>(watched.get())};
    ASSERT_EQ(handle.Call(IOCTL_ASIO_WATCH_CHANNEL_STATES, &watch, sizeof watch, nullptr, 0), AsioOk);
    // An event of the TDM bus leaves the table untouched, marker included. The same event from the
    // word clock, sent next, fills it.
    RefreshChannelStates(card->ClockSources[ClockTdmBus], ClockChangeLock, ClockLocked);
    EXPECT_EQ(watched->Summary, 0xEEEEEEEEu);
    RefreshChannelStates(card->ClockSources[ClockWordClock], ClockChangeLock, ClockLocked);
    EXPECT_EQ(watched->Summary, 2u);
    EXPECT_EQ(watched->Inputs[0], lock);
    EXPECT_EQ(watched->Inputs[1], lock);
    // Output pair 3 appears at index 0: a watched table is laid out by the client's slots, whereas
    // a requested one follows the card's channels.
    EXPECT_EQ(watched->Outputs[0], lock);
    EXPECT_EQ(watched->Inputs[2], 0xEEEEEEEEu) << "one claimed pair per direction";

    // Address 0 ends the watch. This has to happen before the buffer is freed, and the buffer goes
    // before the handle at the end of the test, being declared later.
    watch.address = 0;
    ASSERT_EQ(handle.Call(IOCTL_ASIO_WATCH_CHANNEL_STATES, &watch, sizeof watch, nullptr, 0), AsioOk);
    watched->Summary = 9;
    RefreshChannelStates(card->ClockSources[ClockWordClock], ClockChangeLock, ClockLocked);
    EXPECT_EQ(watched->Summary, 9u) << "no longer watched";
}

// A channel-state table at an address that is not a 32-bit word's used to be
// written word by word, at once or later from the card's worker thread: the
// requests now refuse it as the platform's probe does, and write nothing.
TEST_F(AsioDevices, ChannelStateTablesAtMisalignedAddressesAreRefused) {
    Boot(1);
    AsioHandle handle;
    ASSERT_EQ(handle.OpenContext(), AsioOk);
    ASSERT_EQ(handle.Claim({AsioId(0, 0, 0)}), AsioOk);
    CardObject* card = DriverMachine::InstanceNumbered(0)->Card;
    // An array of 32-bit words guarantees an aligned base, so offsets 1 to 3 are certain to be
    // misaligned. The two extra words leave room for a table moved by up to 3 bytes, plus a margin
    // that is checked as well.
    auto storage = std::make_unique<uint32_t[]>(sizeof(AsioChannelStateTable) / 4 + 2);
    auto* bytes = reinterpret_cast<UCHAR*>(storage.get());
    const AsioClientHandle id = handle.Handle();

    for (ULONG offset : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "offset " << offset);
        UCHAR* table = bytes + offset;
        std::memset(bytes, 0xEE, sizeof(AsioChannelStateTable) + 8);
        // Not zero beforehand, so the 0 expected below shows that the refused request reported no
        // bytes.
        ULONG_PTR information = 7;
        // Goes through the device control path instead of the handle's Call, because the refusal
        // is an NTSTATUS and not one of the ASIO error codes.
        EXPECT_EQ(sim::DeviceIoControlFile(handle.File(), AsioIoctl(IOCTL_ASIO_GET_CHANNEL_STATES, 1), &id, sizeof id,
                                           table, sizeof(AsioChannelStateTable), &information),
                  STATUS_DATATYPE_MISALIGNMENT);
        EXPECT_EQ(information, 0u);

        struct {
            AsioClientHandle client;
            ULONG64 address;
        } watch{id, reinterpret_cast<ULONG64>(table)};
        EXPECT_EQ(sim::DeviceIoControlFile(handle.File(), AsioIoctl(IOCTL_ASIO_WATCH_CHANNEL_STATES, 2), &watch,
                                           sizeof watch, nullptr, 0, nullptr),
                  STATUS_DATATYPE_MISALIGNMENT);
        // A refused watch must not have been remembered. This event would fill the table if it had
        // been, and the count below covers the whole storage, margin included.
        RefreshChannelStates(card->ClockSources[ClockWordClock], ClockChangeLock, ClockLocked);
        size_t written = 0;
        for (size_t i = 0; i < sizeof(AsioChannelStateTable) + 8; ++i) written += bytes[i] != 0xEE;
        EXPECT_EQ(written, 0u) << "bytes written into the refused table";
    }
    // The same storage at a word address is taken.
    struct {
        AsioClientHandle client;
        ULONG64 address;
    } watch{id, reinterpret_cast<ULONG64>(storage.get())};
    // The counterpart of the loop: the same request with an aligned address succeeds, so the
    // refusals above were due to the alignment alone. The summary is the table's first word, hence
    // storage[0].
    EXPECT_EQ(sim::DeviceIoControlFile(handle.File(), AsioIoctl(IOCTL_ASIO_WATCH_CHANNEL_STATES, 2), &watch,
                                       sizeof watch, nullptr, 0, nullptr),
              STATUS_SUCCESS);
    RefreshChannelStates(card->ClockSources[ClockWordClock], ClockChangeLock, ClockLocked);
    EXPECT_EQ(storage[0], 2u) << "the watched table's summary";
    watch.address = 0;
    EXPECT_EQ(sim::DeviceIoControlFile(handle.File(), AsioIoctl(IOCTL_ASIO_WATCH_CHANNEL_STATES, 2), &watch,
                                       sizeof watch, nullptr, 0, nullptr),
              STATUS_SUCCESS);
}

// The faster the frames, the fewer pairs the card's clock mode carries (the
// enable bits of the others are masked); the channel states used to show
// every pair with the clock's lock. A pair not carried reads 0, in a table
// asked for and in a watched one, which follows the mode change.
TEST_F(AsioDevices, ChannelStatesShowOnlyThePairsTheClockModeCarries) {
    Boot(1);
    // Two clients, because the two kinds of table differ. The asker holds no devices and gets
    // every pair of the card, while the watcher sees its own three slots.
    AsioHandle watcher;
    AsioHandle asker;
    CardObject* card = DriverMachine::InstanceNumbered(0)->Card;
    const ULONG lock = card->Domain->Current->LockState;
    ASSERT_NE(lock, ULONG(ClockLockUnknown)) << "a lock the states can be told from 0 by";
    // Listed devices: the watched table shows the client's own slots.
    ASSERT_EQ(watcher.OpenContext({AsioId(0, 0, 0), AsioId(0, 0, 40), AsioId(0, 1, 40)}), AsioOk);
    auto watched = std::make_unique<AsioChannelStateTable>();
    struct {
        AsioClientHandle client;
        ULONG64 address;
    } watch{watcher.Handle(), reinterpret_cast<ULONG64>(watched.get())};
    ASSERT_EQ(watcher.Call(IOCTL_ASIO_WATCH_CHANNEL_STATES, &watch, sizeof watch, nullptr, 0), AsioOk);

    // The rows go down to 8 pairs and then back to 64, so the last one also shows that pairs
    // return once the mode carries them again.
    struct Row {
        const char* label;
        TClockMode mode;
        ULONG carried_pairs;
    } rows[] = {
        {"96 kHz frames", _cm96, 32},
        {"192 kHz frames", _cm192, 16},
        {"384 kHz frames", _cm384, 8},
        {"48 kHz frames", _cm48, 64},
    };
    auto table = std::make_unique<AsioChannelStateTable>();
    const AsioClientHandle id = asker.Handle();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Marked anew for every row, so values left from the row before cannot pass for a refresh.
        std::memset(watched.get(), 0xEE, sizeof *watched);
        SendClockStatusEvent(card, row.mode);
        ASSERT_EQ(asker.Call(IOCTL_ASIO_GET_CHANNEL_STATES, &id, sizeof id, table.get(), sizeof *table), AsioOk);
        for (ULONG pair = 0; pair < 64; ++pair) {
            SCOPED_TRACE(testing::Message() << "pair " << pair);
            // Carried pairs are the lowest ones. With 32 carried, pair 31 (channels 62 and 63)
            // shows the lock, and pair 32 (channels 64 and 65) reads 0.
            const ULONG want = pair < row.carried_pairs ? lock : ULONG(ClockLockUnknown);
            ASSERT_EQ(table->Inputs[2 * pair], want);
            ASSERT_EQ(table->Inputs[2 * pair + 1], want);
            ASSERT_EQ(table->Outputs[2 * pair], want);
            ASSERT_EQ(table->Outputs[2 * pair + 1], want);
        }
        // The watcher's slots: inputs 0 and 40, output 40.
        const ULONG pair40 = row.carried_pairs > 40 ? lock : ULONG(ClockLockUnknown);
        EXPECT_NE(watched->Summary, 0xEEEEEEEEu) << "the mode change refreshed the watched table";
        EXPECT_EQ(watched->Inputs[0], lock);
        EXPECT_EQ(watched->Inputs[2], pair40);
        EXPECT_EQ(watched->Inputs[3], pair40);
        EXPECT_EQ(watched->Outputs[0], pair40);
        EXPECT_EQ(watched->Outputs[1], pair40);
    }
    watch.address = 0;
    ASSERT_EQ(watcher.Call(IOCTL_ASIO_WATCH_CHANNEL_STATES, &watch, sizeof watch, nullptr, 0), AsioOk);
}

}  // namespace
