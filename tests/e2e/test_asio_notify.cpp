// Notification reads on the ASIO device of a machine with one card: pending,
// cancellation and cleanup of reads; and the switch detection of a device
// context, driven with stand-in member cards so that each switch and its
// half are chosen by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "card/card.h"
#include "control/files.h"
#include "control/process.h"
#include "machine_fixture.h"
#include "nt/asio/asio.h"
#include "nt/asio/asio_device.h"
#include "nt/asio/asio_notify.h"

namespace {

using test::DriverMachine;

constexpr char16_t kAsioDevice[] = u"\\Device\\nixorak4Asio000";
constexpr ULONG kBufferSize = 64;
constexpr ULONG64 kCookie = 0x1122334455667788ull;

// A read sent to the device and left to complete when it does.
class Read {
public:
    Read(PFILE_OBJECT file, ULONG length) : buffer_(length, 0xEE) {
        top_ = IoGetAttachedDeviceReference(file->DeviceObject);
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        irp_ = IoBuildSynchronousFsdRequest(IRP_MJ_READ, top_, buffer_.data(), length, nullptr, &done_, &io_status_);
        if (!irp_) {
            ADD_FAILURE() << "no read request";
            return;
        }
        irp_->Tail.Overlay.OriginalFileObject = file;
        IoGetNextIrpStackLocation(irp_)->FileObject = file;
        sent_ = IoCallDriver(top_, irp_);
    }
    ~Read() {
        EXPECT_TRUE(Done()) << "a read outlived its handle";
        ObDereferenceObject(top_);
    }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

    NTSTATUS Sent() const { return sent_; }
    bool Done() const { return KeReadStateEvent(const_cast<PKEVENT>(&done_)) != 0; }
    NTSTATUS Status() const { return io_status_.Status; }
    ULONG_PTR Information() const { return io_status_.Information; }
    void Cancel() {
        ASSERT_FALSE(Done());
        IoCancelIrp(irp_);
    }
    // The packed record's fields, each at its natural alignment.
    struct Notice {
        ULONG kind, payload_size;
        ULONG64 tag, client;
        ULONG index;
        ULONG64 cookie;
        ULONG rate, rate_changed;
        ULONG64 position, time;
    };
    Notice Record() const {
        AsioNotificationRead r{};
        std::memcpy(&r, buffer_.data(), std::min(buffer_.size(), sizeof r));
        return {r.Header.Kind,
                r.Header.PayloadSize,
                r.Header.RequestTag,
                r.Notification.Client,
                r.Notification.BufferIndex,
                r.Notification.Cookie,
                r.Notification.SampleRate,
                r.Notification.RateChanged,
                r.Notification.SamplePosition,
                r.Notification.SystemTimeNs};
    }

private:
    std::vector<UCHAR> buffer_;
    PDEVICE_OBJECT top_ = nullptr;
    KEVENT done_;
    IO_STATUS_BLOCK io_status_{};
    PIRP irp_ = nullptr;
    NTSTATUS sent_ = STATUS_UNSUCCESSFUL;
};

class AsioNotify : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_.loaded, STATUS_SUCCESS);
        ASSERT_EQ(m_.PlugAndStart(), STATUS_SUCCESS);
        ASSERT_TRUE(g_AsioContextList);
        file_ = Open();
        ASSERT_TRUE(file_);
        for (ULONG i = 0; i < 2; ++i) {
            cards_[i] = std::make_unique<CardObject>();
            cards_[i]->CardNumber = i + 3;  // not the numbers of the machine's card
        }
    }
    void TearDown() override {
        if (client_) {
            client_->Running = 0;
            client_->Started = 0;
            client_->EmuAsioFormat18 = 0;
            client_->InputSlots = nullptr;
            client_->InputSlotCount = 0;
            client_->Context = nullptr;
        }
        for (AsioDeviceContext* context : contexts_) {
            ListRetireItem(g_AsioContextList, context, nullptr);
            ListReleaseItem(g_AsioContextList, context);
        }
        for (PFILE_OBJECT file : files_) EXPECT_EQ(sim::CloseDeviceFile(file), STATUS_SUCCESS);
        files_.clear();
        reads_.clear();
        EXPECT_EQ(g_AsioClientList, nullptr);
    }

    PFILE_OBJECT Open() {
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(sim::OpenDeviceFile(kAsioDevice, &file), STATUS_SUCCESS);
        if (file) files_.push_back(file);
        return file;
    }
    void Close(PFILE_OBJECT file) {
        std::erase(files_, file);
        EXPECT_EQ(sim::CloseDeviceFile(file), STATUS_SUCCESS);
    }
    Read& Pend(ULONG length = sizeof(AsioNotificationRead), PFILE_OBJECT file = nullptr) {
        reads_.push_back(std::make_unique<Read>(file ? file : file_, length));
        return *reads_.back();
    }
    size_t PendingReads() const {
        size_t pending = 0;
        for (const auto& read : reads_) pending += read->Done() ? 0 : 1;
        return pending;
    }

    // A streaming client on file_: running, started, with the buffer size.
    AsioClient* StreamingClient() {
        AsioClientHandle handle = 0;
        EXPECT_EQ(sim::DeviceIoControlFile(file_, AsioIoctl(IOCTL_ASIO_OPEN_CLIENT, 1), nullptr, 0, &handle,
                                           sizeof handle, nullptr),
                  STATUS_SUCCESS);
        client_ = FindAsioClient(PsGetCurrentProcess(), file_);
        EXPECT_TRUE(client_);
        if (!client_) return nullptr;
        EXPECT_EQ(client_->Handle, handle);
        client_->Running = 1;
        client_->Started = 1;
        client_->CurrentBufferSize = kBufferSize;
        client_->Cookie = kCookie;
        client_->SampleRate = 48000;
        return client_;
    }
    // An armed context of the client over the given stand-in cards.
    AsioDeviceContext* Context(AsioClient* owner, std::initializer_list<ULONG> members) {
        auto* context = static_cast<AsioDeviceContext*>(ListAllocItem(g_AsioContextList));
        EXPECT_TRUE(context);
        if (!context) return nullptr;
        context->Owner = owner;
        context->Lock = &locks_[contexts_.size()];
        for (ULONG member : members) context->Members[context->MemberCount++] = cards_[member].get();
        context->DisarmCount = 0;
        ListInsertTail(g_AsioContextList, context);
        owner->Context = context;
        contexts_.push_back(context);
        return context;
    }
    // Card `card`'s deferred pass for a block of half `half`, as its deferred
    // procedure makes it: the halves it stands for counted, then reported.
    void Switch(ULONG card, ULONG half) {
        InterlockedIncrement(&cards_[card]->Irq.ServedHalves);
        Report(card, half);
    }
    // The report alone: the pass's halves are counted already.
    void Report(ULONG card, ULONG half) {
        cards_[card]->Irq.BufferHalf = LONG(half);
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        AsioBufferSwitchNotify(cards_[card].get());
        KeLowerIrql(irql);
    }

    DriverMachine m_;
    PFILE_OBJECT file_ = nullptr;
    AsioClient* client_ = nullptr;
    std::unique_ptr<CardObject> cards_[2];
    KSPIN_LOCK locks_[4] = {};
    std::vector<AsioDeviceContext*> contexts_;
    std::vector<PFILE_OBJECT> files_;
    std::deque<std::unique_ptr<Read>> reads_;  // outlive the handles they were sent on
};

TEST_F(AsioNotify, ReadsShorterThanTheHeaderFailAtOnceLongerOnesPend) {
    struct Row {
        ULONG length;
        NTSTATUS sent;
    };
    const Row rows[] = {
        {0, STATUS_BUFFER_TOO_SMALL}, {15, STATUS_BUFFER_TOO_SMALL}, {16, STATUS_PENDING}, {60, STATUS_PENDING}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.length << " bytes");
        Read& read = Pend(row.length);
        EXPECT_EQ(read.Sent(), row.sent);
        EXPECT_EQ(read.Done(), row.sent != STATUS_PENDING);
        if (read.Done()) {
            EXPECT_EQ(read.Status(), row.sent);
        }
    }
    EXPECT_EQ(PendingReads(), 2u);
}

TEST_F(AsioNotify, CancelledReadCompletesCancelledAndLeavesTheOthersQueued) {
    Read& first = Pend();
    Read& second = Pend();
    Read& third = Pend();
    second.Cancel();
    ASSERT_TRUE(second.Done());
    EXPECT_EQ(second.Status(), STATUS_CANCELLED);
    EXPECT_EQ(second.Information(), 0u);
    EXPECT_FALSE(first.Done());
    EXPECT_FALSE(third.Done());

    // The queue still works in order after the cancellation.
    AsioClient* client = StreamingClient();
    ASSERT_TRUE(client);
    ASSERT_EQ(CompleteAsioNotification(client, 1), 1u);
    EXPECT_TRUE(first.Done());
    EXPECT_EQ(first.Status(), STATUS_SUCCESS);
    EXPECT_FALSE(third.Done());
}

TEST_F(AsioNotify, CleanupCompletesEveryPendedReadCancelledOnEachHandleAlone) {
    PFILE_OBJECT other = Open();
    ASSERT_TRUE(other);
    const AsioClientHandle handle = StreamingClient()->Handle;
    for (int i = 0; i < 3; ++i) Pend();
    Read& survivor = Pend(sizeof(AsioNotificationRead), other);
    Close(file_);
    EXPECT_EQ(PendingReads(), 1u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(reads_[i]->Status(), STATUS_CANCELLED) << "read " << i;
        EXPECT_EQ(reads_[i]->Information(), 0u);
    }
    client_ = nullptr;  // freed with the handle
    EXPECT_FALSE(IsAsioClient(handle));
    EXPECT_FALSE(survivor.Done());
    Close(other);
    EXPECT_EQ(survivor.Status(), STATUS_CANCELLED);
}

TEST_F(AsioNotify, EveryMemberSwitchedOnceMakesOneNotificationWithTheFirstMembersHalf) {
    struct CardSwitch {
        ULONG card, half;
    };
    struct Expected {
        ULONG index;
        ULONG64 position;
    };
    struct Row {
        const char* label;
        std::vector<ULONG> members;
        bool running;
        std::vector<CardSwitch> switches;
        std::vector<Expected> notifications;
    };
    const Row rows[] = {
        {"one card: every switch", {0}, true, {{0, 1}, {0, 0}, {0, 1}}, {{1, 64}, {0, 128}, {1, 192}}},
        {"two cards: a card that switches twice before the other counts once, with its latest half",
         {0, 1},
         true,
         {{0, 1}, {0, 0}, {1, 1}, {1, 0}, {0, 1}},
         {{0, 128}, {1, 192}}},
        {"two cards: the half is the first member's", {1, 0}, true, {{0, 0}, {1, 1}}, {{1, 64}}},
        {"no member cards: never", {}, true, {{0, 0}, {1, 0}, {0, 1}}, {}},
        {"stopped client: rounds complete, nothing reported", {0}, false, {{0, 0}, {0, 1}}, {}},
    };
    AsioClient* client = StreamingClient();
    ASSERT_TRUE(client);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        AsioDeviceContext* context = Context(client, {});
        ASSERT_TRUE(context);
        for (ULONG member : row.members) context->Members[context->MemberCount++] = cards_[member].get();
        client->Running = row.running;
        // As a start leaves them.
        client->SamplePosition = 0;
        client->BufferIndex = 0;
        client->ServedHalvesKnown = 0;
        reads_.clear();
        for (int i = 0; i < 4; ++i) Pend();
        for (const CardSwitch& s : row.switches) Switch(s.card, s.half);
        ASSERT_EQ(4 - PendingReads(), row.notifications.size());
        for (size_t i = 0; i < row.notifications.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "notification " << i);
            EXPECT_EQ(reads_[i]->Status(), STATUS_SUCCESS);
            EXPECT_EQ(reads_[i]->Information(), sizeof(AsioNotificationRead));
            const Read::Notice record = reads_[i]->Record();
            EXPECT_EQ(record.index, row.notifications[i].index);
            EXPECT_EQ(record.position, row.notifications[i].position);
        }
        EXPECT_EQ(context->SwitchedCount, 0u) << "every round ended";
        // The next row's context replaces this one; its reads finish here.
        client->Running = 1;
        client->Context = nullptr;
        ListRetireItem(g_AsioContextList, context, nullptr);
        ListReleaseItem(g_AsioContextList, context);
        std::erase(contexts_, context);
        while (PendingReads()) ASSERT_EQ(CompleteAsioNotification(client, 0), 1u);
    }
}

// Two cards in one context, on one sample clock: each card's deferred pass
// counts the halves it serves, then reports its half. The round used to name
// the first member's half of its first switch in the round while the
// position counted that card's halves at the round's end (even one counted
// but not yet reported), so the host processed the half the card was in.
// Every interleaving of the two cards' counts and reports is driven here: at
// every notification the index is the position's half, the half the first
// member completed last, and the position the halves that card has served.
TEST_F(AsioNotify, IndexAndPositionAgreeHoweverTwoCardsPassesInterleave) {
    struct Row {
        const char* label;
        std::vector<LONG> passes[2];  // halves each deferred pass of a card stands for
    };
    const Row rows[] = {
        {"one half per pass", {{1, 1, 1}, {1, 1, 1}}},
        {"the first member's second pass takes a backlog of three", {{1, 3, 1}, {1, 1, 1}}},
        {"the other card's pass takes a backlog", {{1, 1, 1}, {1, 3, 1}}},
    };
    AsioClient* client = StreamingClient();
    ASSERT_TRUE(client);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const size_t steps[2] = {2 * row.passes[0].size(), 2 * row.passes[1].size()};
        const size_t total = steps[0] + steps[1];
        // Bit i set: step i of the run is the first card's next step.
        for (uint32_t order = 0; order < (1u << total); ++order) {
            if (size_t(__builtin_popcount(order)) != steps[0]) continue;
            SCOPED_TRACE(testing::Message() << "interleaving 0x" << std::hex << order);
            for (auto& card : cards_) card->Irq.ServedHalves = 0;
            client->SamplePosition = 0;
            client->BufferIndex = 0;
            client->ServedHalvesKnown = 0;
            AsioDeviceContext* context = Context(client, {0, 1});
            ASSERT_TRUE(context);
            reads_.clear();
            for (int i = 0; i < 6; ++i) Pend();

            struct Expected {
                ULONG index;
                ULONG64 position;
            };
            std::vector<Expected> expected;
            size_t next[2] = {0, 0};
            LONG reported_served = 0;  // the first member's halves at its latest report
            for (size_t i = 0; i < total; ++i) {
                const ULONG card = (order >> i) & 1 ? 0 : 1;
                const size_t step = next[card]++;
                const LONG halves = row.passes[card][step / 2];
                if (step % 2 == 0) {
                    InterlockedExchangeAdd(&cards_[card]->Irq.ServedHalves, halves);  // the pass counts first
                    continue;
                }
                const LONG served = cards_[card]->Irq.ServedHalves;
                if (card == 0) reported_served = served;
                const size_t before = 6 - PendingReads();
                Report(card, ULONG(served) & 1);
                if (6 - PendingReads() > before)
                    expected.push_back({ULONG(reported_served) & 1, ULONG64(reported_served) * kBufferSize});
            }

            ASSERT_FALSE(expected.empty()) << "every card switched: a round ended";
            ASSERT_EQ(6 - PendingReads(), expected.size());
            for (size_t n = 0; n < expected.size(); ++n) {
                SCOPED_TRACE(testing::Message() << "notification " << n);
                ASSERT_EQ(reads_[n]->Status(), STATUS_SUCCESS);
                const Read::Notice record = reads_[n]->Record();
                EXPECT_EQ(record.index, (record.position / kBufferSize) % 2) << "index and position disagree";
                EXPECT_EQ(record.index, expected[n].index);
                EXPECT_EQ(record.position, expected[n].position);
            }

            client->Context = nullptr;
            ListRetireItem(g_AsioContextList, context, nullptr);
            ListReleaseItem(g_AsioContextList, context);
            std::erase(contexts_, context);
            while (PendingReads()) ASSERT_EQ(CompleteAsioNotification(client, 0), 1u);
            if (HasFatalFailure() || HasNonfatalFailure()) return;  // one interleaving's report is enough
        }
    }
}

TEST_F(AsioNotify, RecordCarriesClientCookieRatePositionAndItsOwnSwitchTime) {
    AsioClient* client = StreamingClient();
    ASSERT_TRUE(client);
    AsioDeviceContext* context = Context(client, {0});
    ASSERT_TRUE(context);
    context->RateChanged = 1;
    context->NewRate = 96000;
    Read& first = Pend();
    Read& second = Pend();
    Switch(0, 0);
    const ULONG64 first_switch = client->SwitchTime;
    EXPECT_GT(first_switch, 0u);
    Switch(0, 1);
    const ULONG64 second_switch = client->SwitchTime;
    EXPECT_GT(second_switch, first_switch);
    ASSERT_TRUE(first.Done() && second.Done());

    struct Row {
        const Read& read;
        ULONG index, rate_changed;
        ULONG64 position, time;
    };
    // A first report of half 0 is the second half after the start; each
    // position goes with the time it was reached, never the switch before.
    const Row rows[] = {{first, 0, 1, 128, first_switch}, {second, 1, 0, 192, second_switch}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "index " << row.index);
        ASSERT_EQ(row.read.Status(), STATUS_SUCCESS);
        const Read::Notice r = row.read.Record();
        EXPECT_EQ(r.kind, AsioNotificationKind);
        EXPECT_EQ(r.payload_size, sizeof(AsioNotification));
        EXPECT_EQ(r.tag, 0u);
        EXPECT_EQ(r.client, client->Handle);
        EXPECT_EQ(r.index, row.index);
        EXPECT_EQ(r.cookie, kCookie);
        EXPECT_EQ(r.rate, 96000u) << "the new rate stays the client's";
        EXPECT_EQ(r.rate_changed, row.rate_changed);
        EXPECT_EQ(r.position, row.position);
        EXPECT_EQ(r.time, row.time);
    }
    EXPECT_EQ(client->SampleRate, 96000u);
}

TEST_F(AsioNotify, SwitchWithoutAFittingReadIsLostAndTheNextOneCarriesBothBuffers) {
    AsioClient* client = StreamingClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(Context(client, {0}));
    Switch(0, 1);  // no read pended
    Read& short_read = Pend(sizeof(AsioNotificationRead) - 1);
    Read& full = Pend();
    Switch(0, 0);
    ASSERT_TRUE(short_read.Done());
    EXPECT_EQ(short_read.Status(), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(short_read.Information(), 0u);
    EXPECT_FALSE(full.Done()) << "the switch that met the short read is not reported";
    Switch(0, 1);
    ASSERT_TRUE(full.Done());
    EXPECT_EQ(full.Record().position, 3 * kBufferSize);
    EXPECT_EQ(full.Record().index, 1u);
}

TEST_F(AsioNotify, NotificationForAStoppedClientReturnsTheReadAsInvalidState) {
    AsioClient* client = StreamingClient();
    ASSERT_TRUE(client);
    client->Running = 0;
    EXPECT_EQ(CompleteAsioNotification(client, 0), 0u) << "no read: nothing produced";
    Read& read = Pend();
    EXPECT_EQ(CompleteAsioNotification(client, 0), 1u);
    ASSERT_TRUE(read.Done());
    EXPECT_EQ(read.Status(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(read.Information(), 0u);
}

// While a start waits for a half-0 switch of a running card, a half-1
// switch used to stay recorded and hide the half-0 switch that followed.
TEST_F(AsioNotify, StartWaitSeesAHalfZeroSwitchAfterAHalfOneSwitch) {
    AsioClient* client = StreamingClient();
    ASSERT_TRUE(client);
    AsioDeviceContext* context = Context(client, {0, 1});
    ASSERT_TRUE(context);
    context->Starting = 1;
    Read& read = Pend();
    const ULONG a = cards_[0]->CardNumber, b = cards_[1]->CardNumber;

    Switch(0, 1);
    EXPECT_EQ(context->Switched[a], 0u) << "a half-1 switch is not kept while starting";
    EXPECT_EQ(context->SwitchedCount, 0u);
    Switch(0, 0);
    EXPECT_EQ(context->Switched[a], 1u);
    EXPECT_EQ(context->SwitchedHalf[a], 0u);
    Switch(1, 1);
    Switch(1, 0);
    EXPECT_EQ(context->Switched[b], 1u);
    EXPECT_EQ(context->SwitchedCount, 2u);
    EXPECT_FALSE(read.Done()) << "nothing is reported while starting";

    // Disarmed, the context records nothing at all.
    context->Starting = 0;
    context->Switched[a] = context->Switched[b] = 0;
    context->SwitchedCount = 0;
    context->DisarmCount = 1;
    Switch(0, 0);
    Switch(1, 0);
    EXPECT_EQ(context->Switched[a] + context->Switched[b] + context->SwitchedCount, 0u);
    EXPECT_FALSE(read.Done());
    context->DisarmCount = 0;
    client->Running = 0;
}

// The 32-bit emulation shifts 24-bit input samples left; it used to shift
// every side of every claimed device: a side without buffers has no half
// addresses, and float samples were corrupted.
TEST_F(AsioNotify, EmulatedInputShiftTouchesOnlyBufferedSidesOf24BitDevices) {
    AsioClient* client = StreamingClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(Context(client, {0}));
    client->CurrentBufferSize = 4;
    client->EmuAsioFormat18 = 1;

    constexpr ULONG kSample = 0x00123456, kShifted = 0x12345600;
    std::vector<std::vector<ULONG>> halves(10, std::vector<ULONG>(6, kSample));
    AsioDeviceRecord int24{}, float32{};
    int24.SampleType = 27;
    float32.SampleType = 19;
    AsioDeviceSlot slots[3] = {};
    // Left side buffered only: the right side has no half addresses.
    slots[0] = {&int24, {halves[0].data(), halves[1].data(), nullptr, nullptr}, nullptr, 0, AsioSlotLeftActive};
    slots[1] = {&float32,
                {halves[2].data(), halves[3].data(), halves[4].data(), halves[5].data()},
                nullptr,
                0,
                AsioSlotLeftActive | AsioSlotRightActive};
    // Right side buffered; the left side keeps stale addresses but no buffer.
    slots[2] = {&int24,
                {halves[6].data(), halves[7].data(), halves[8].data(), halves[9].data()},
                nullptr,
                0,
                AsioSlotRightActive};
    client->InputSlots = slots;
    client->InputSlotCount = 3;

    Pend();
    Switch(0, 0);
    ASSERT_EQ(PendingReads(), 0u);
    struct Row {
        size_t half;
        ULONG expected;
    };
    const Row rows[] = {{0, kShifted}, {1, kSample}, {2, kSample}, {3, kSample},  {4, kSample},
                        {5, kSample},  {6, kSample}, {7, kSample}, {8, kShifted}, {9, kSample}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "half buffer " << row.half);
        for (size_t s = 0; s < 4; ++s) EXPECT_EQ(halves[row.half][s], row.expected) << "sample " << s;
        EXPECT_EQ(halves[row.half][4], kSample) << "past the buffer size";
    }
}

// ---- notifications of real streams ----

// The first device of that card and direction.
ULONG FirstDeviceId(ULONG card, ULONG input) {
    AsioDeviceRecord* best = nullptr;
    for (auto* record = static_cast<AsioDeviceRecord*>(ListFirst(g_AsioDeviceRecords)); record;
         record = static_cast<AsioDeviceRecord*>(ListNext(g_AsioDeviceRecords, record)))
        if (record->Card && record->Card->CardNumber == card && record->Input == input &&
            (!best || record->FirstChannel < best->FirstChannel))
            best = record;
    if (!best) {
        ADD_FAILURE() << "no device record of card " << card << " input " << input;
    }
    return best ? best->DeviceId : 0;
}

// A host: its process, one handle with a client, and its reads.
class Host {
public:
    Host() : process_(sim::CreateProcess("asio host")), scope_(std::make_unique<sim::ProcessScope>(process_)) {
        EXPECT_EQ(sim::OpenDeviceFile(kAsioDevice, &file_), STATUS_SUCCESS);
        EXPECT_EQ(Call(IOCTL_ASIO_OPEN_CLIENT, nullptr, 0, &handle_, sizeof handle_), STATUS_SUCCESS);
    }
    ~Host() {
        CloseHandle();
        reads_.clear();
        scope_.reset();
        sim::EndProcess(process_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    NTSTATUS Call(ULONG function, const void* in, ULONG in_bytes, void* out, ULONG out_bytes) {
        return sim::DeviceIoControlFile(file_,
                                        AsioIoctl(function, in    ? 2
                                                            : out ? 1
                                                                  : 0),
                                        in, in_bytes, out, out_bytes, nullptr);
    }
    NTSTATUS Simple(ULONG function) { return Call(function, &handle_, sizeof handle_, nullptr, 0); }

    NTSTATUS OpenContext(const std::vector<ULONG>& ids) {
        std::vector<UCHAR> request(sizeof(AsioOpenContextRequest) + 4 * ids.size());
        AsioOpenContextRequest header{};
        header.Client = handle_;
        header.NotificationRoutine = 0x401000;
        header.Cookie = kCookie;
        header.Priority = 24;
        header.BufferSize = 1;
        header.PrefSRate = 48000;
        header.PrefCsrc = -1;
        header.DeviceCount = ULONG(ids.size());
        std::memcpy(request.data(), &header, sizeof header);
        std::memcpy(request.data() + sizeof header, ids.data(), 4 * ids.size());
        if (request.size() < AsioOpenContextMinimum) request.resize(AsioOpenContextMinimum);
        return Call(IOCTL_ASIO_OPEN_CONTEXT, request.data(), ULONG(request.size()), nullptr, 0);
    }
    // Buffers for the first input channel of every claimed input device.
    NTSTATUS CreateBuffers(ULONG devices, int32_t size) {
        std::vector<AsioBufferEntry> entries;
        for (ULONG i = 0; i < devices; ++i) entries.push_back({1, int32_t(2 * i), 0, 0});
        AsioBufferRequest request{handle_, int32_t(entries.size()), size};
        return Call(IOCTL_ASIO_CREATE_BUFFERS, &request, sizeof request, entries.data(),
                    ULONG(entries.size() * sizeof(AsioBufferEntry)));
    }
    Read& Pend() {
        reads_.push_back(std::make_unique<Read>(file_, sizeof(AsioNotificationRead)));
        return *reads_.back();
    }
    size_t Completed() const {
        size_t done = 0;
        while (done < reads_.size() && reads_[done]->Done()) ++done;
        return done;
    }
    // Waits until `count` reads have completed or the deadline passes.
    bool WaitCompleted(size_t count, std::chrono::milliseconds deadline = std::chrono::milliseconds(3000)) const {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (Completed() < count) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    void CloseHandle() {
        if (file_) {
            EXPECT_EQ(sim::CloseDeviceFile(file_), STATUS_SUCCESS);
        }
        file_ = nullptr;
    }

    AsioClientHandle Handle() const { return handle_; }
    const std::deque<std::unique_ptr<Read>>& Reads() const { return reads_; }

private:
    PEPROCESS process_;
    std::unique_ptr<sim::ProcessScope> scope_;
    PFILE_OBJECT file_ = nullptr;
    AsioClientHandle handle_ = 0;
    std::deque<std::unique_ptr<Read>> reads_;
};

// Every read a stream completes is one buffer further than the one before,
// its time that of its own switch; on one card its index is the other half.
// (Cards with clocks of their own drift: a card may switch twice in a round.)
// Positions advance by whole buffers: one per round, more when a loaded
// machine let halves pass without a round of their own (the host must see
// such a gap). With one card the half alternates with every half passed.
void ExpectAdvancing(const Host& host, size_t count, ULONG buffer_size, bool alternating) {
    ASSERT_GE(host.Completed(), count);
    ULONG64 previous_time = 0;
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(testing::Message() << "notification " << i);
        const Read& read = *host.Reads()[i];
        ASSERT_EQ(read.Status(), STATUS_SUCCESS);
        const Read::Notice r = read.Record();
        EXPECT_EQ(r.kind, AsioNotificationKind);
        EXPECT_EQ(r.client, host.Handle());
        EXPECT_EQ(r.cookie, kCookie);
        EXPECT_EQ(r.rate, 48000u);
        EXPECT_EQ(r.index, ULONG(r.position / buffer_size) & 1) << "the index is the position's half";
        if (i == 0) {
            EXPECT_EQ(r.position, 0u);
            EXPECT_EQ(r.index, 0u) << "the start names half 0";
        } else {
            const Read::Notice before = host.Reads()[i - 1]->Record();
            ASSERT_GT(r.position, before.position);
            ASSERT_EQ((r.position - before.position) % buffer_size, 0u);
            const ULONG64 halves = (r.position - before.position) / buffer_size;
            if (i > 1 && alternating) {
                EXPECT_EQ(r.index, before.index ^ ULONG(halves & 1));
            }
            EXPECT_GE(r.time, previous_time);
            if (i == 1) {
                EXPECT_GT(r.time, before.time) << "its own switch's time, not the start's";
            }
        }
        previous_time = r.time;
    }
}

TEST(AsioStreamNotify, OneCardCompletesAReadAtEverySwitch) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    Host host;
    ASSERT_EQ(host.OpenContext({FirstDeviceId(0, 1)}), STATUS_SUCCESS);
    // Halves long enough that a late deferred procedure does not fold two
    // switches into one.
    ASSERT_EQ(host.CreateBuffers(1, 1024), STATUS_SUCCESS);
    for (int i = 0; i < 12; ++i) host.Pend();
    ASSERT_EQ(host.Simple(IOCTL_ASIO_START), STATUS_SUCCESS);
    EXPECT_TRUE(host.WaitCompleted(12));
    ASSERT_EQ(host.Simple(IOCTL_ASIO_STOP), STATUS_SUCCESS);
    ExpectAdvancing(host, 12, 1024, true);
}

TEST(AsioStreamNotify, TwoCardsInOneContextNotifyOncePerRound) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    Host host;
    ASSERT_EQ(host.OpenContext({FirstDeviceId(0, 1), FirstDeviceId(1, 1)}), STATUS_SUCCESS);
    AsioClient* client = FindAsioClient(PsGetCurrentProcess(), nullptr);
    ASSERT_TRUE(client && client->Context);
    ASSERT_EQ(client->Context->MemberCount, 2u);
    ASSERT_EQ(host.CreateBuffers(2, 256), STATUS_SUCCESS);
    for (int i = 0; i < 12; ++i) host.Pend();
    CardObject* first = client->Context->Members[0];
    const LONG passes_at_start = first->Irq.DpcPasses;  // before the start: its first passes may come before it returns
    ASSERT_EQ(host.Simple(IOCTL_ASIO_START), STATUS_SUCCESS);
    EXPECT_TRUE(host.WaitCompleted(12));
    const LONG passes = first->Irq.DpcPasses - passes_at_start;
    ASSERT_EQ(host.Simple(IOCTL_ASIO_STOP), STATUS_SUCCESS);
    ExpectAdvancing(host, 12, 256, false);
    // Eleven switch rounds took at least as many switches of the first card
    // (a round needs both cards; how many more passes ran before this thread
    // looked depends on the scheduler, so only the lower bound is checked:
    // the stand-in-card tests above fix one notification per round).
    EXPECT_GE(passes, 10);
}

// Closing the handle of a streaming host stops it, completes its reads as
// cancelled and frees its devices for the next host.
TEST(AsioStreamNotify, ClosingAStreamingHandleCancelsItsReadsAndFreesItsDevices) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    const ULONG device = FirstDeviceId(0, 1);
    {
        Host host;
        ASSERT_EQ(host.OpenContext({device}), STATUS_SUCCESS);
        ASSERT_EQ(host.CreateBuffers(1, 256), STATUS_SUCCESS);
        ASSERT_EQ(host.Simple(IOCTL_ASIO_START), STATUS_SUCCESS);
        for (int i = 0; i < 4; ++i) host.Pend();
        host.CloseHandle();
        for (const auto& read : host.Reads()) {
            ASSERT_TRUE(read->Done());
            if (read->Status() != STATUS_SUCCESS) {
                EXPECT_EQ(read->Status(), STATUS_CANCELLED);
            }
        }
        EXPECT_EQ(host.Reads().back()->Status(), STATUS_CANCELLED) << "no switch served four reads in an instant";
        EXPECT_EQ(g_AsioClientList, nullptr);
    }
    Host next;
    EXPECT_EQ(next.OpenContext({device}), STATUS_SUCCESS) << "the devices were released";
    ASSERT_EQ(next.CreateBuffers(1, 256), STATUS_SUCCESS);
    next.Pend();
    ASSERT_EQ(next.Simple(IOCTL_ASIO_START), STATUS_SUCCESS);
    EXPECT_TRUE(next.WaitCompleted(1));
    EXPECT_EQ(next.Simple(IOCTL_ASIO_STOP), STATUS_SUCCESS);
}

}  // namespace
