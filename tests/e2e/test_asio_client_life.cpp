// What an ASIO client leaves behind: whatever a process asked for, in
// whatever order, closing its handles gives back every device and channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "asio_device_requests.h"
#include "card/pci_config.h"
#include "channel/channel.h"
#include "clock/clock.h"
#include "control/files.h"
#include "control/process.h"
#include "machine_fixture.h"
#include "nt/asio/asio_clock.h"
#include "shared/card_init_code.h"
#include "support/test_support.h"

namespace {

using test::AsioId;
using test::DeviceRecords;
using test::DriverMachine;
using test::ReloadCardNumbered;

// One handle of the ASIO device in the calling process, with the client it
// may hold; every request answers the handler's Windows error.
class Session {
public:
    Session() { EXPECT_EQ(sim::OpenDeviceFile(test::kAsioDevice, &file_), STATUS_SUCCESS); }
    ~Session() { Close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void Close() {
        if (file_) {
            EXPECT_EQ(sim::CloseDeviceFile(file_), STATUS_SUCCESS);
        }
        file_ = nullptr;
        client_ = 0;
    }
    // The handle closes (its cleanup ends the client) and a new one opens.
    void Reopen() {
        Close();
        EXPECT_EQ(sim::OpenDeviceFile(test::kAsioDevice, &file_), STATUS_SUCCESS);
    }
    bool open() const { return file_ != nullptr; }

    ULONG Call(ULONG function, const void* in, ULONG in_bytes, void* out, ULONG out_bytes) const {
        AsioCall call{};
        call.File = file_;
        call.Input = static_cast<const UCHAR*>(in);
        call.InputLength = in_bytes;
        call.Output = static_cast<UCHAR*>(out);
        call.OutputLength = out_bytes;
        return AsioIoctlSwitch(call, function - AsioFunctionBase);
    }
    ULONG OpenClient() {
        AsioClientHandle handle = 0;
        const ULONG error = Call(IOCTL_ASIO_OPEN_CLIENT, nullptr, 0, &handle, sizeof handle);
        if (error == AsioOk) client_ = handle;
        return error;
    }
    ULONG Simple(ULONG function, void* out = nullptr, ULONG out_bytes = 0) const {
        return Call(function, &client_, sizeof client_, out, out_bytes);
    }
    ULONG Word(ULONG function, ULONG word, void* out = nullptr, ULONG out_bytes = 0) const {
        UCHAR in[12];
        std::memcpy(in, &client_, 8);
        std::memcpy(in + 8, &word, 4);
        return Call(function, in, sizeof in, out, out_bytes);
    }
    ULONG Devices(ULONG function, const std::vector<ULONG>& ids, LONG pref_csrc) const {
        AsioOpenContextRequest header{};
        header.Client = client_;
        header.NotificationRoutine = 0x1000;
        header.Priority = 8;
        header.BufferSize = 1;
        header.PrefCsrc = pref_csrc;
        header.DeviceCount = ULONG(ids.size());
        std::vector<UCHAR> request(sizeof header + 4 * ids.size());
        std::memcpy(request.data(), &header, sizeof header);
        if (!ids.empty()) std::memcpy(request.data() + sizeof header, ids.data(), 4 * ids.size());
        if (request.size() < AsioOpenContextMinimum) request.resize(AsioOpenContextMinimum);
        return Call(function, request.data(), ULONG(request.size()), nullptr, 0);
    }
    ULONG CreateBuffers(const std::vector<AsioBufferEntry>& wanted, int32_t size) const {
        const AsioBufferRequest request{client_, int32_t(wanted.size()), size};
        std::vector<AsioBufferEntry> entries = wanted;
        return Call(IOCTL_ASIO_CREATE_BUFFERS, &request, sizeof request, entries.data(),
                    ULONG(entries.size() * sizeof(AsioBufferEntry)));
    }

private:
    PFILE_OBJECT file_ = nullptr;
    AsioClientHandle client_ = 0;
};

// Every device free, every channel of the card closed and stopped, ASIO's
// marks gone, and no user left on any clock source.
void ExpectEverythingFree(CardObject* card) {
    for (AsioDeviceRecord* record : DeviceRecords()) {
        SCOPED_TRACE(testing::Message() << std::hex << "device 0x" << record->DeviceId);
        EXPECT_EQ(record->Owner, nullptr);
        EXPECT_EQ(record->Slot, nullptr);
        ASSERT_TRUE(record->Pair);
        EXPECT_EQ(record->Pair->Open, 0u);
        EXPECT_EQ(record->Pair->AsioOwned, 0u);
        EXPECT_EQ(record->Pair->AsioOwner, nullptr);
        EXPECT_EQ(record->Pair->Prepared, 0u);
        EXPECT_EQ(record->Pair->Started, 0u);
    }
    ASSERT_TRUE(card->Transport);
    EXPECT_EQ(card->Transport->State, LONG(TransportIdle));
    EXPECT_EQ(card->Transport->AttachedCount, 0u);
    for (ULONG id = 0; id < ULONG(kClockSourceCount); ++id) {
        SCOPED_TRACE(testing::Message() << "clock source " << id);
        ASSERT_TRUE(card->ClockSources[id]);
        EXPECT_EQ(card->ClockSources[id]->Users, 0u);
    }
    EXPECT_EQ(card->Domain->Users, 0u);
    EXPECT_EQ(card->OpenStreams, 0u);
    // A driver thread walking the contexts (a clock's lock or rate change)
    // may hold the last reference of a closed context for a moment.
    EXPECT_TRUE(test::Eventually([] { return g_AsioLiveContexts == 0; }, std::chrono::seconds(60)))
        << g_AsioLiveContexts << " contexts live";
}

enum Step {
    kOpenClient,
    kOpenContext,
    kClaim,
    kCreateBuffers,
    kStart,
    kStop,
    kDispose,
    kRelease,
    kCloseContext,
    kCloseClient,
    kRate,
    kClockSource,
    kStates,
    kReopen
};
// How often each step comes: the ones that take devices and streams most.
struct Weighted {
    Step step;
    uint32_t weight;
};
constexpr Weighted kSteps[] = {
    {kOpenClient, 3}, {kOpenContext, 3}, {kClaim, 3},   {kCreateBuffers, 4}, {kStart, 3},
    {kStop, 2},       {kDispose, 1},     {kRelease, 1}, {kCloseContext, 1},  {kCloseClient, 1},
    {kRate, 1},       {kClockSource, 1}, {kStates, 1},  {kReopen, 1},
};

Step Pick(std::mt19937& random) {
    uint32_t total = 0;
    for (const Weighted& w : kSteps) total += w.weight;
    uint32_t at = uint32_t(random() % total);
    for (const Weighted& w : kSteps) {
        if (at < w.weight) return w.step;
        at -= w.weight;
    }
    return kStates;
}

// A seeded walk through the requests a host can send, in any order, on two
// handles of one process; then the handles close. No channel stays open and
// no clock source keeps a user; another host then takes every device the
// walk touched, at a rate of its own, and creates buffers on them.
TEST(AsioClientLife, ClosingAProcessesHandlesGivesBackEveryChannelWhateverItAskedFor) {
    DriverMachine m;
    ASSERT_EQ(m.loaded, STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    CardObject* card = DriverMachine::InstanceNumbered(0)->Card;
    const std::vector<ULONG> pool = {AsioId(0, 0, 0), AsioId(0, 0, 1), AsioId(0, 1, 0),
                                     AsioId(0, 1, 1), AsioId(0, 1, 2), 0x12345678};
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 random(seed);
        auto pick = [&random](uint32_t n) { return uint32_t(random() % n); };
        PEPROCESS host = sim::CreateProcess("host");
        {
            sim::ProcessScope scope(host);
            Session sessions[2];
            for (Session& s : sessions) s.OpenClient();
            std::vector<AsioChannelStateTable> tables(1);
            for (int step = 0; step < 80; ++step) {
                Session& s = sessions[pick(2)];
                if (!s.open()) continue;
                std::vector<ULONG> ids;
                for (uint32_t n = pick(5); n > 0; --n) ids.push_back(pool[pick(uint32_t(pool.size()))]);
                switch (Pick(random)) {
                case kOpenClient: s.OpenClient(); break;
                case kOpenContext: s.Devices(IOCTL_ASIO_OPEN_CONTEXT, ids, LONG(pick(7)) - 1); break;
                case kClaim: s.Devices(IOCTL_ASIO_CLAIM_DEVICES, ids, LONG(pick(7)) - 1); break;
                case kCreateBuffers: {
                    std::vector<AsioBufferEntry> entries;
                    for (uint32_t n = 1 + pick(4); n > 0; --n)
                        entries.push_back({int32_t(pick(2)), int32_t(pick(3)), 0, 0});
                    s.CreateBuffers(entries, pick(4) ? 128 : 256);
                    break;
                }
                case kStart: s.Simple(IOCTL_ASIO_START); break;
                case kStop: s.Simple(IOCTL_ASIO_STOP); break;
                case kDispose: s.Simple(IOCTL_ASIO_DISPOSE_BUFFERS); break;
                case kRelease: s.Simple(IOCTL_ASIO_RELEASE_DEVICES); break;
                case kCloseContext: s.Simple(IOCTL_ASIO_CLOSE_CONTEXT); break;
                case kCloseClient: s.Simple(IOCTL_ASIO_CLOSE_CLIENT); break;
                case kRate: s.Word(IOCTL_ASIO_SET_SAMPLE_RATE, pick(2) ? 44100 : 48000); break;
                case kClockSource: {
                    ULONG reply[2];
                    s.Word(IOCTL_ASIO_SET_CLOCK_SOURCE, pick(6), reply, sizeof reply);
                    break;
                }
                case kStates:
                    s.Simple(IOCTL_ASIO_GET_CHANNEL_STATES, tables.data(), sizeof(AsioChannelStateTable));
                    break;
                case kReopen:
                    s.Reopen();
                    s.OpenClient();
                    break;
                default: break;
                }
            }
        }
        sim::EndProcess(host);
        ExpectEverythingFree(card);

        // The next host finds every device usable.
        PEPROCESS next = sim::CreateProcess("next");
        {
            sim::ProcessScope scope(next);
            Session s;
            ASSERT_EQ(s.OpenClient(), AsioOk);
            ASSERT_EQ(s.Devices(IOCTL_ASIO_OPEN_CONTEXT, {}, -1), AsioOk);
            const ULONG rate = seed % 2 ? 48000 : 96000;  // a rate of its own
            EXPECT_EQ(s.Word(IOCTL_ASIO_SET_SAMPLE_RATE, rate), AsioOk);
            ASSERT_EQ(s.Devices(IOCTL_ASIO_CLAIM_DEVICES, {pool[0], pool[1], pool[2], pool[3], pool[4]}, -1), AsioOk);
            EXPECT_EQ(s.CreateBuffers({{1, 0, 0, 0}, {1, 3, 0, 0}, {0, 0, 0, 0}, {0, 5, 0, 0}}, 128), AsioOk);
        }
        sim::EndProcess(next);
        ExpectEverythingFree(card);
        if (HasFailure()) break;
    }
}

bool IsLiveCard(const CardObject* card) {
    for (CardInstance* i = g_DriverGlobals->CardInstances; i; i = i->Next)
        if (i->Card && i->Card == card) return true;
    return false;
}

bool IsLiveSource(const ClockSource* source) {
    for (CardInstance* i = g_DriverGlobals->CardInstances; i; i = i->Next)
        for (ULONG id = 0; i->Card && id < ULONG(kClockSourceCount); ++id)
            if (i->Card->ClockSources[id] == source) return true;
    return false;
}

// A context that opened on the second card's pair, with that card's clock,
// and released the devices keeps nothing of the card: after the card is
// reloaded the context reaches only live cards, its rate and clock requests
// answer, the gone card's clock entry cannot be selected, and the new card's
// devices can be claimed.
TEST(AsioClientLife, AContextKeepsNothingOfACardThatWasReloaded) {
    DriverMachine m;
    ASSERT_EQ(m.loaded, STATUS_SUCCESS);
    sim::hw::CardModelParameters parameters;
    parameters.fpga_reload_ns = 100'000'000;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(m.PlugAndStart(parameters), STATUS_SUCCESS);
    test::AsioHandle handle;
    ASSERT_EQ(handle.OpenContext(), AsioOk);
    std::vector<AsioClockSourceRecord> records(16);
    ULONG bytes = 0;
    ASSERT_EQ(handle.CallWord(IOCTL_ASIO_GET_CLOCK_SOURCES, 16, records.data(),
                              ULONG(records.size() * sizeof(AsioClockSourceRecord)), &bytes),
              AsioOk);
    records.resize(bytes / sizeof(AsioClockSourceRecord));
    LONG second_card_entry = -1;
    for (const AsioClockSourceRecord& r : records)
        if (std::string(r.Name) == "Card 2 MADI Input 1") second_card_entry = r.Index;
    ASSERT_GE(second_card_entry, 0);
    ASSERT_EQ(handle.CallHandle(IOCTL_ASIO_CLOSE_CONTEXT), AsioOk);

    ASSERT_EQ(handle.OpenContext({AsioId(1, 0, 0), AsioId(1, 1, 0)}, second_card_entry), AsioOk);
    AsioDeviceContext* context = handle.Client()->Context;
    ASSERT_TRUE(context && context->CurrentEntry && context->CurrentEntry->Source);
    ASSERT_EQ(context->CurrentEntry->Source->Card, DriverMachine::InstanceNumbered(1)->Card);
    ASSERT_EQ(handle.CallHandle(IOCTL_ASIO_RELEASE_DEVICES), AsioOk);
    ASSERT_EQ(ReloadCardNumbered(1), ic_Ok);

    for (ULONG i = 0; i < context->MemberCount; ++i) EXPECT_TRUE(IsLiveCard(context->Members[i])) << "member " << i;
    for (ULONG i = 0; i < context->ChannelCount; ++i)
        EXPECT_TRUE(context->Channels[i] && IsLiveCard(context->Channels[i]->Card)) << "channel " << i;
    for (ULONG i = 0; i < context->ClockEntryCount; ++i) {
        const ClockSource* source = context->ClockEntries[i]->Source;
        EXPECT_TRUE(!source || IsLiveSource(source)) << "clock entry " << i;
    }
    ASSERT_TRUE(context->CurrentEntry);
    EXPECT_TRUE(!context->CurrentEntry->Source || IsLiveSource(context->CurrentEntry->Source));

    ULONG rate = 0, can = 0;
    EXPECT_EQ(handle.CallHandle(IOCTL_ASIO_GET_SAMPLE_RATE, &rate, sizeof rate), AsioOk);
    EXPECT_NE(rate, 0u);
    EXPECT_EQ(handle.CallWord(IOCTL_ASIO_CAN_SAMPLE_RATE, 48000, &can, sizeof can), AsioOk);
    ULONG reply[2] = {};
    EXPECT_EQ(handle.CallWord(IOCTL_ASIO_SET_CLOCK_SOURCE, ULONG(second_card_entry), reply, sizeof reply),
              AsioErrClockNotSelected)
        << "the entry's card left";
    EXPECT_EQ(handle.Claim({AsioId(1, 0, 0), AsioId(1, 1, 0)}), AsioOk);
    EXPECT_EQ(handle.CallHandle(IOCTL_ASIO_CLOSE_CONTEXT), AsioOk);
}

// Requests of one client from several threads at once: each runs alone, so
// two closes of its context free the claims once, and channel states are
// read (also into a watched buffer, from clock events) while the claims
// come and go without meeting a freed slot.
TEST(AsioClientLife, ConcurrentRequestsOfOneClientRunOneAtATime) {
    DriverMachine m;
    ASSERT_EQ(m.loaded, STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    CardObject* card = DriverMachine::InstanceNumbered(0)->Card;
    test::AsioHandle handle;
    const std::vector<ULONG> ids = {AsioId(0, 0, 0), AsioId(0, 0, 1), AsioId(0, 1, 0)};

    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        ASSERT_EQ(handle.OpenContext(ids), AsioOk);
        std::atomic<int> ready{0};
        ULONG results[2] = {};
        auto close = [&](int which) {
            ready.fetch_add(1);
            while (ready.load() < 2) {}
            results[which] = handle.CallHandle(IOCTL_ASIO_CLOSE_CONTEXT);
        };
        std::thread first(close, 0), second(close, 1);
        first.join();
        second.join();
        // One close did it; the other found no context.
        EXPECT_EQ(std::min(results[0], results[1]), AsioOk);
        EXPECT_EQ(std::max(results[0], results[1]), ULONG(AsioErrInvalidHandle));
        EXPECT_EQ(ULONG(g_AsioLiveContexts), 0u);
    }

    ASSERT_EQ(handle.OpenContext(), AsioOk);
    std::atomic<bool> done{false};
    std::thread states([&] {
        auto table = std::make_unique<AsioChannelStateTable>();
        while (!done.load()) {
            const ULONG error = handle.CallHandle(IOCTL_ASIO_GET_CHANNEL_STATES, table.get(), sizeof *table);
            EXPECT_TRUE(error == AsioOk || error == AsioErrBadArgument) << error;
        }
    });
    // The card's worker thread fills a watched buffer at its clocks' lock
    // events, beside the claims as well.
    auto watched = std::make_unique<AsioChannelStateTable>();
    struct {
        AsioClientHandle client;
        ULONG64 address;
    } watch{handle.Handle(), reinterpret_cast<ULONG64>(watched.get())};
    ASSERT_EQ(handle.Call(IOCTL_ASIO_WATCH_CHANNEL_STATES, &watch, sizeof watch, nullptr, 0), AsioOk);
    std::thread events([&] {
        while (!done.load()) RefreshChannelStates(card->ClockSources[ClockInternal], ClockChangeLock, ClockLocked);
    });
    for (int round = 0; round < 100; ++round) {
        EXPECT_EQ(handle.Claim(ids), AsioOk);
        EXPECT_EQ(handle.CallHandle(IOCTL_ASIO_RELEASE_DEVICES), AsioOk);
    }
    done = true;
    states.join();
    events.join();
    ASSERT_EQ(handle.CallHandle(IOCTL_ASIO_CLOSE_CONTEXT), AsioOk);
    EXPECT_EQ(card->OpenStreams, 0u);
}

}  // namespace
