// ASIO device contexts, buffers and streaming on a simulated machine: the
// open-context checks, the buffer-size range and the card's block count,
// buffers that are views of the card's rings in the host process, samples
// through the rings to and from the MADI ports, start and stop, and what the
// last context leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "clock/clock_rate.h"
#include "control/card_model.h"
#include "control/dpc.h"
#include "control/files.h"
#include "control/interrupts.h"
#include "control/process.h"
#include "control/thread_state.h"
#include "machine_fixture.h"
#include "mixer/mixer.h"
#include "nt/asio/asio.h"
#include "settings/settings.h"

namespace {

using test::DriverMachine;

constexpr NTSTATUS Win32Status(ULONG error) { return NTSTATUS(0xC0070000u | error); }
constexpr NTSTATUS kGeneric = NTSTATUS(0xC0000001);            // 195 and the other unlisted errors
constexpr NTSTATUS kBufferSizeRefused = NTSTATUS(0xC0000004);  // 24
constexpr NTSTATUS kNoNotification = NTSTATUS(0xC0000018);     // 487
constexpr NTSTATUS kNotInThisMode = NTSTATUS(0xC0000002);      // 120
constexpr uint64_t kRoutine = 0x401000;                        // any non-zero address stands for the host's routine

// A notification read sent on a handle, completed when a switch is reported.
class NotificationRead {
public:
    explicit NotificationRead(PFILE_OBJECT file) {
        top_ = IoGetAttachedDeviceReference(file->DeviceObject);
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, top_, &record_, sizeof record_, nullptr, &done_, &status_);
        if (!irp) {
            ADD_FAILURE() << "no read request";
            return;
        }
        irp->Tail.Overlay.OriginalFileObject = file;
        IoGetNextIrpStackLocation(irp)->FileObject = file;
        sent_ = IoCallDriver(top_, irp);
    }
    ~NotificationRead() { ObDereferenceObject(top_); }
    NotificationRead(const NotificationRead&) = delete;
    NotificationRead& operator=(const NotificationRead&) = delete;

    NTSTATUS Sent() const { return sent_; }
    bool Done() const { return KeReadStateEvent(const_cast<PKEVENT>(&done_)) != 0; }
    // Waits until the read has completed.
    void Wait() { KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr); }
    NTSTATUS Status() const { return status_.Status; }
    // The packed record's fields, copied out so that they can be compared.
    struct Fields {
        uint64_t client, cookie, position, time;
        uint32_t index;
    };
    Fields Notification() const {
        const AsioNotification& n = record_.Notification;
        return {n.Client, n.Cookie, n.SamplePosition, n.SystemTimeNs, n.BufferIndex};
    }

private:
    AsioNotificationRead record_{};
    PDEVICE_OBJECT top_ = nullptr;
    KEVENT done_;
    IO_STATUS_BLOCK status_{};
    NTSTATUS sent_ = STATUS_UNSUCCESSFUL;
};

// One host handle of the ASIO device with its client.
class AsioSession {
public:
    AsioSession() {
        opened = sim::OpenDeviceFile(u"\\Device\\nixorak4Asio000", &file_);
        if (NT_SUCCESS(opened)) opened = Call(IOCTL_ASIO_OPEN_CLIENT, nullptr, 0, &handle, sizeof handle);
    }
    ~AsioSession() {
        if (file_) sim::CloseDeviceFile(file_);
    }
    AsioSession(const AsioSession&) = delete;
    AsioSession& operator=(const AsioSession&) = delete;

    NTSTATUS Call(ULONG function, const void* in, ULONG in_bytes, void* out, ULONG out_bytes,
                  ULONG_PTR* information = nullptr) {
        const ULONG access = in ? 2 : out ? 1 : 0;
        return sim::DeviceIoControlFile(file_, AsioIoctl(function, access), in, in_bytes, out, out_bytes, information);
    }
    // A function whose input is the handle alone.
    NTSTATUS Simple(ULONG function, void* out = nullptr, ULONG out_bytes = 0) {
        return Call(function, &handle, sizeof handle, out, out_bytes);
    }

    struct OpenOptions {
        uint32_t priority = 24;
        uint64_t routine = kRoutine;
        uint32_t buffer_size = 1;  // automatic
        uint32_t emulate_32_bit = 0;
    };
    // IOCTL_ASIO_OPEN_CONTEXT with the ids; `bytes` 0 sends exactly 52 + 4n
    // (the ASIO driver's size).
    NTSTATUS OpenContext(const std::vector<ULONG>& ids, OpenOptions options, ULONG bytes = 0,
                         ULONG claimed_count = ~0u) {
        std::vector<UCHAR> request(sizeof(AsioOpenContextRequest) + 4 + 4 * ids.size());
        AsioOpenContextRequest header{};
        header.Client = handle;
        header.NotificationRoutine = options.routine;
        header.Cookie = 0x1234;
        header.Priority = options.priority;
        header.BufferSize = options.buffer_size;
        header.PrefSRate = 48000;
        header.PrefCsrc = -1;
        header.EmuAsioFormat18 = options.emulate_32_bit;
        header.DeviceCount = claimed_count == ~0u ? ULONG(ids.size()) : claimed_count;
        std::memcpy(request.data(), &header, sizeof header);
        if (!ids.empty()) std::memcpy(request.data() + sizeof header, ids.data(), 4 * ids.size());
        const ULONG length = bytes ? bytes : ULONG(request.size());
        if (length > request.size()) request.resize(length);
        return Call(IOCTL_ASIO_OPEN_CONTEXT, request.data(), length, nullptr, 0);
    }

    AsioBufferSizeRange BufferSizeRange() {
        alignas(8) AsioBufferSizeRange range{};
        EXPECT_EQ(Simple(IOCTL_ASIO_GET_BUFFER_SIZE, &range, sizeof range), STATUS_SUCCESS);
        return range;
    }

    // Buffers for the given (input, channel) pairs; the entries come back
    // with their half addresses.
    NTSTATUS CreateBuffers(std::vector<AsioBufferEntry>* entries, int32_t size) {
        AsioBufferRequest request{handle, int32_t(entries->size()), size};
        return Call(IOCTL_ASIO_CREATE_BUFFERS, &request, sizeof request, entries->data(),
                    ULONG(entries->size() * sizeof(AsioBufferEntry)));
    }

    PFILE_OBJECT File() const { return file_; }
    // Closes the handle as a host that goes away does (CLEANUP, then CLOSE).
    NTSTATUS Close() {
        PFILE_OBJECT file = file_;
        file_ = nullptr;
        return sim::CloseDeviceFile(file);
    }

    AsioClientHandle handle = 0;
    NTSTATUS opened;

private:
    PFILE_OBJECT file_ = nullptr;
};

// The id of card 0's stereo device of that direction and pair.
ULONG DeviceId(ULONG input, ULONG pair) {
    for (auto* record = static_cast<AsioDeviceRecord*>(ListFirst(g_AsioDeviceRecords)); record;
         record = static_cast<AsioDeviceRecord*>(ListNext(g_AsioDeviceRecords, record)))
        if (record->Card && record->Card->CardNumber == 0 && record->Input == input && record->FirstChannel == 2 * pair)
            return record->DeviceId;
    ADD_FAILURE() << "no device record for input " << input << " pair " << pair;
    return 0;
}

AsioDeviceRecord* RecordOf(ULONG id) {
    for (auto* record = static_cast<AsioDeviceRecord*>(ListFirst(g_AsioDeviceRecords)); record;
         record = static_cast<AsioDeviceRecord*>(ListNext(g_AsioDeviceRecords, record)))
        if (record->DeviceId == id) return record;
    return nullptr;
}

CardObject* Card0() {
    CardInstance* instance = DriverMachine::InstanceNumbered(0);
    return instance ? instance->Card : nullptr;
}

// Whether [address, address + bytes) lies in one of the process's views with
// that protection.
bool InView(PEPROCESS process, uint64_t address, size_t bytes, ULONG protection) {
    for (const sim::UserView& view : sim::ProcessViews(process)) {
        const auto base = reinterpret_cast<uint64_t>(view.address);
        if (address >= base && address + bytes <= base + view.length) return view.protection == protection;
    }
    return false;
}

size_t ReadWriteViews(PEPROCESS process) {
    size_t count = 0;
    for (const sim::UserView& view : sim::ProcessViews(process)) count += view.protection == PAGE_READWRITE;
    return count;
}

// The host process with the calling thread in it while the test runs.
class HostProcess {
public:
    HostProcess() : process(sim::CreateProcess("asio host")), scope_(std::make_unique<sim::ProcessScope>(process)) {}
    ~HostProcess() {
        scope_.reset();
        sim::EndProcess(process);
    }
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    PEPROCESS process;

private:
    std::unique_ptr<sim::ProcessScope> scope_;
};

TEST(AsioSampleType, FollowsTheDmaWordsOfTheStreamGroup) {
    struct Row {
        const char* label;
        TSampleFormat format;
        ULONG layout;
        LONG type;
    } rows[] = {
        {"integer, 24 bits left-aligned", _sf_PCM, 1, 18},
        {"integer, 24 bits in the low bits", _sf_PCM, 0, 27},
        {"float", _sf_Float, 1, 19},
        {"unknown layout", _sf_PCM, 7, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        StreamGroup group{};
        group.SampleFormat = row.format;
        group.Format.SampleLayout = row.layout;
        Channel channel{};
        channel.Group = &group;
        ULONG bytes = 0;
        EXPECT_EQ(AsioSampleTypeOf(&channel, &bytes), row.type);
        EXPECT_EQ(bytes, row.type < 0 ? 0u : 4u);
    }
    EXPECT_EQ(AsioSampleTypeOf(nullptr, nullptr), -1);
}

TEST(AsioContext, OpenChecksAnswerInTheirOrderAndASecondOpenIsRefused) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    HostProcess host;
    AsioSession session;
    ASSERT_EQ(session.opened, STATUS_SUCCESS);
    const std::vector<ULONG> three = {DeviceId(1, 0), DeviceId(1, 1), DeviceId(0, 0)};

    struct Row {
        const char* label;
        AsioSession::OpenOptions options;
        std::vector<ULONG> ids;
        ULONG bytes;
        ULONG claimed_count;
        NTSTATUS want;
    } rows[] = {
        {"priority 32", {32, kRoutine}, {}, 0, ~0u, Win32Status(1800)},
        {"priority 32 wins over a short buffer", {32, kRoutine}, three, 59, ~0u, Win32Status(1800)},
        {"three ids in 59 bytes", {24, kRoutine}, three, 59, ~0u, kGeneric},
        {"more ids than devices", {24, kRoutine}, {}, 48 + 4 * 129, 129, NTSTATUS(0xC00000C0)},
        {"an n whose 4n wraps in 32 bits", {24, kRoutine}, {}, 52, 0x40000000, kGeneric},
        {"no notification routine", {24, 0}, {}, 0, ~0u, kNoNotification},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(session.OpenContext(row.ids, row.options, row.bytes, row.claimed_count), row.want);
        EXPECT_EQ(ULONG(g_AsioLiveContexts), 0u) << "a refused open leaves no context";
    }

    // A client has one context: the second open is refused and leaves the
    // first one as it was.
    ASSERT_EQ(session.OpenContext(three, {}), STATUS_SUCCESS);
    EXPECT_EQ(session.OpenContext({}, {}), Win32Status(85));
    EXPECT_EQ(ULONG(g_AsioLiveContexts), 1u);
    ULONG counts[2] = {};
    EXPECT_EQ(session.Simple(IOCTL_ASIO_GET_CHANNELS, counts, sizeof counts), STATUS_SUCCESS);
    EXPECT_EQ(counts[0], 2u) << "outputs";
    EXPECT_EQ(counts[1], 4u) << "inputs";

    // Closed, the client may open a context again.
    EXPECT_EQ(session.Simple(IOCTL_ASIO_CLOSE_CONTEXT), STATUS_SUCCESS);
    EXPECT_EQ(ULONG(g_AsioLiveContexts), 0u);
    EXPECT_EQ(session.OpenContext({DeviceId(0, 0)}, {}), STATUS_SUCCESS);
    EXPECT_EQ(session.Simple(IOCTL_ASIO_CLOSE_CONTEXT), STATUS_SUCCESS);
}

TEST(AsioBuffers, AreViewsOfTheCardsRingsAndGoWithTheBuffers) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    CardObject* card = Card0();
    ASSERT_TRUE(card);
    const ULONG setting_blocks = CardSettingsEntry(0)->PciCfg.DmaNumBlocks;
    ASSERT_EQ(card->Dma.BlockCount, setting_blocks);
    HostProcess host;
    AsioSession session;
    ASSERT_EQ(session.opened, STATUS_SUCCESS);
    ASSERT_EQ(session.OpenContext({DeviceId(1, 0), DeviceId(0, 0)}, {}), STATUS_SUCCESS);

    alignas(8) const AsioBufferSizeRange range = session.BufferSizeRange();
    EXPECT_EQ(range.MinSize, 32u);
    EXPECT_EQ(range.MaxSize, 2048u);
    EXPECT_EQ(range.Granularity, 16u);
    EXPECT_EQ(range.Preferred, setting_blocks * 8);

    std::vector<AsioBufferEntry> entries = {{1, 0, 0, 0}, {1, 1, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 0}};
    struct SizeRow {
        int32_t size;
        NTSTATUS want;
    } refused[] = {{40, kBufferSizeRefused}, {16, kBufferSizeRefused}, {2064, kBufferSizeRefused}};
    for (const SizeRow& row : refused) {
        SCOPED_TRACE(testing::Message() << row.size << " samples");
        EXPECT_EQ(session.CreateBuffers(&entries, row.size), row.want);
        EXPECT_EQ(card->Dma.BlockCount, setting_blocks);
        EXPECT_EQ(ReadWriteViews(host.process), 0u);
    }

    ASSERT_EQ(session.CreateBuffers(&entries, 48), STATUS_SUCCESS);
    EXPECT_EQ(card->Dma.BlockCount, 6u) << "a buffer is half a ring of 16-sample blocks";
    for (const AsioBufferEntry& entry : entries) {
        SCOPED_TRACE(testing::Message() << (entry.IsInput ? "input " : "output ") << entry.Channel);
        for (uint64_t half : {entry.Half0, entry.Half1}) {
            EXPECT_TRUE(InView(host.process, half, 48 * 4, PAGE_READWRITE)) << std::hex << half;
            EXPECT_EQ(sim::PhysicalAddressOf(reinterpret_cast<void*>(half)), 0u) << "not kernel memory";
        }
        EXPECT_EQ(entry.Half0, entry.Half1 + 48 * 4) << "half 0 follows half 1 in the ring";
    }
    EXPECT_EQ(entries[1].Half1, entries[0].Half1 + 2 * 48 * 4) << "the right ring follows the left one";

    alignas(8) AsioChannelInfoRecord info{};
    info.Channel = 1;
    info.IsInput = 0;
    ASSERT_EQ(session.Simple(IOCTL_ASIO_GET_CHANNEL_INFO, &info, sizeof info), STATUS_SUCCESS);
    EXPECT_EQ(info.IsActive, 1);
    EXPECT_EQ(info.Type, 18);
    EXPECT_STREQ(info.Name, "DAW Out 2");
    EXPECT_EQ(info.DeviceId, DeviceId(0, 0));

    // Direct monitoring of input channel 0 on output channel 1: the route and
    // the volume of the output's right side, the gain capped at 0 dB.
    Channel* output = RecordOf(DeviceId(0, 0))->Pair;
    ASSERT_TRUE(output);
    struct MonitorRow {
        const char* label;
        AsioInputMonitor monitor;
        NTSTATUS want;
        ULONG route;
        USHORT volume;
    } monitor_rows[] = {
        {"on at -12 dB", {0, 1, 0x08000000, 1, 0x3FFFFFFF}, STATUS_SUCCESS, RouteInput, 0x2000},
        {"on above 0 dB", {0, 1, 0x40000000, 1, 0}, STATUS_SUCCESS, RouteInput, 0x8000},
        {"on at -6 dB", {0, 1, 0x10000000, 1, 0}, STATUS_SUCCESS, RouteInput, 0x4000},
        {"input -1 does nothing", {-1, 1, 0x20000000, 0, 0}, STATUS_SUCCESS, RouteInput, 0x4000},
        {"negative gain", {0, 1, -1, 0, 0}, STATUS_INVALID_PARAMETER, RouteInput, 0x4000},
        {"an output the host has not claimed", {0, 5, 0x20000000, 1, 0}, Win32Status(1413), RouteInput, 0x4000},
        {"off gives the volume back", {0, 1, 0x20000000, 0, 0}, STATUS_SUCCESS, RoutePlayback, 0x8000},
    };
    for (const MonitorRow& row : monitor_rows) {
        SCOPED_TRACE(row.label);
        AsioInputMonitor published = row.monitor;
        AsioInputMonitorRequest request{session.handle, reinterpret_cast<uint64_t>(&published)};
        EXPECT_EQ(session.Call(IOCTL_ASIO_SET_INPUT_MONITOR, &request, sizeof request, nullptr, 0), row.want);
        EXPECT_EQ(output->Routes[1].SourceType, row.route);
        EXPECT_EQ(output->Volume[1], row.volume);
        EXPECT_EQ(output->Routes[0].SourceType, ULONG(RoutePlayback)) << "the left side plays its own stream";
    }
    EXPECT_EQ(output->Routes[1].SourceChannel, 0u);
    {
        SCOPED_TRACE("a record the host cannot publish");
        AsioInputMonitorRequest request{session.handle, 0};
        EXPECT_EQ(session.Call(IOCTL_ASIO_SET_INPUT_MONITOR, &request, sizeof request, nullptr, 0),
                  STATUS_INVALID_PARAMETER);
        void* kernel = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AsioInputMonitor), sim::Tag("Test"));
        ASSERT_TRUE(kernel);
        std::memset(kernel, 0, sizeof(AsioInputMonitor));
        request.Monitor = reinterpret_cast<uint64_t>(kernel);
        EXPECT_EQ(session.Call(IOCTL_ASIO_SET_INPUT_MONITOR, &request, sizeof request, nullptr, 0),
                  STATUS_ACCESS_VIOLATION)
            << "the record is probed before it is read";
        ExFreePoolWithTag(kernel, sim::Tag("Test"));
    }

    // A second host on the same card can only take the first host's size.
    {
        AsioSession second;
        ASSERT_EQ(second.opened, STATUS_SUCCESS);
        ASSERT_EQ(second.OpenContext({DeviceId(1, 1)}, {}), STATUS_SUCCESS);
        alignas(8) const AsioBufferSizeRange shared = second.BufferSizeRange();
        EXPECT_EQ(shared.MinSize, 48u);
        EXPECT_EQ(shared.MaxSize, 48u);
        EXPECT_EQ(shared.Preferred, 48u);
        std::vector<AsioBufferEntry> other = {{1, 0, 0, 0}};
        EXPECT_EQ(second.CreateBuffers(&other, 64), kBufferSizeRefused);
        EXPECT_EQ(card->Dma.BlockCount, 6u);
    }

    // Disposed buffers leave no view behind, so the card may move its rings.
    ASSERT_EQ(session.Simple(IOCTL_ASIO_DISPOSE_BUFFERS), STATUS_SUCCESS);
    EXPECT_EQ(ReadWriteViews(host.process), 0u);
    EXPECT_EQ(card->Dma.ProcessViews, 0);
    EXPECT_EQ(session.CreateBuffers(&entries, 256), STATUS_SUCCESS);
    EXPECT_EQ(card->Dma.BlockCount, 32u);

    // The last context puts the card back as its settings say.
    ASSERT_EQ(session.Simple(IOCTL_ASIO_CLOSE_CONTEXT), STATUS_SUCCESS);
    EXPECT_EQ(ReadWriteViews(host.process), 0u);
    EXPECT_EQ(card->Dma.BlockCount, setting_blocks);
    EXPECT_EQ(ULONG(g_AsioLiveContexts), 0u);
}

// Words of the left and right output rings: a tag and the sample's index.
constexpr uint32_t kLeftTag = 0xA1000000, kRightTag = 0xB2000000;

// The longest run of consecutive words with the tag whose indices count up by
// one modulo the ring.
size_t LongestRun(const std::vector<uint32_t>& words, uint32_t tag, uint32_t ring) {
    size_t best = 0, run = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        if ((words[i] & 0xFF000000) != tag) {
            run = 0;
            continue;
        }
        const bool follows = run > 0 && (words[i] & 0xFFFF) == ((words[i - 1] & 0xFFFF) + 1) % ring;
        run = follows ? run + 1 : 1;
        if (run > best) best = run;
    }
    return best;
}

TEST(AsioStreaming, HostSamplesReachTheMadiOutputAndTheMadiInputReachesTheHost) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    sim::hw::CardModel& model = m.machine.Card(0);
    model.PlugMadiInput(sim::hw::kMadiPort1, sim::hw::MadiGenerator::Counter());
    auto capture = std::make_shared<sim::hw::MadiCapture>();
    model.CaptureMadiOutput(sim::hw::kMadiPort1, capture);

    HostProcess host;
    AsioSession session;
    ASSERT_EQ(session.opened, STATUS_SUCCESS);
    AsioSession::OpenOptions options;
    options.priority = 24;
    ASSERT_EQ(session.OpenContext({DeviceId(1, 0), DeviceId(0, 0)}, options), STATUS_SUCCESS);
    EXPECT_EQ(session.Simple(IOCTL_ASIO_OUTPUT_READY), kNotInThisMode) << "only with the 32-bit emulation";

    constexpr uint32_t kSize = 256, kRing = 2 * kSize;
    std::vector<AsioBufferEntry> entries = {{1, 0, 0, 0}, {1, 1, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 0}};
    ASSERT_EQ(session.CreateBuffers(&entries, kSize), STATUS_SUCCESS);
    // Half 1 is the start of a ring: the host fills both output rings.
    auto* left_out = reinterpret_cast<uint32_t*>(entries[2].Half1);
    auto* right_out = reinterpret_cast<uint32_t*>(entries[3].Half1);
    for (uint32_t i = 0; i < kRing; ++i) {
        left_out[i] = kLeftTag | i;
        right_out[i] = kRightTag | i;
    }

    alignas(8) AsioSamplePosition position{};
    EXPECT_EQ(session.Simple(IOCTL_ASIO_GET_SAMPLE_POSITION, &position, sizeof position), STATUS_SUCCESS);
    EXPECT_EQ(position.Position, 0u) << "stopped";

    std::vector<std::unique_ptr<NotificationRead>> reads;
    for (int i = 0; i < 4; ++i) {
        reads.push_back(std::make_unique<NotificationRead>(session.File()));
        ASSERT_EQ(reads.back()->Sent(), STATUS_PENDING);
    }
    const ULONGLONG before_start = OsGetTimeNs();
    ASSERT_EQ(session.Simple(IOCTL_ASIO_START), STATUS_SUCCESS);
    EXPECT_EQ(sim::ThreadPriority(PsGetCurrentThread()), 24) << "the notification thread runs at the priority";
    // The start itself reports half 0 at position 0; then every switch of
    // the card completes the next read, one buffer further on.
    ASSERT_TRUE(reads[0]->Done());
    EXPECT_EQ(reads[0]->Status(), STATUS_SUCCESS);
    EXPECT_EQ(reads[0]->Notification().index, 0u);
    EXPECT_EQ(reads[0]->Notification().position, 0u);
    EXPECT_GE(reads[0]->Notification().time, before_start) << "the start time";
    EXPECT_EQ(reads[0]->Notification().client, session.handle);
    EXPECT_EQ(reads[0]->Notification().cookie, 0x1234u);
    EXPECT_EQ(session.Simple(IOCTL_ASIO_START), STATUS_SUCCESS) << "a running client starts again as a no-op";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (size_t i = 1; i < reads.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "read " << i);
        ASSERT_TRUE(reads[i]->Done());
        const auto notification = reads[i]->Notification();
        const auto previous = reads[i - 1]->Notification();
        EXPECT_EQ(reads[i]->Status(), STATUS_SUCCESS);
        EXPECT_EQ(notification.position, i * kSize);
        EXPECT_GT(notification.time, previous.time) << "each position with the time of its own switch";
        if (i > 1) {
            EXPECT_NE(notification.index, previous.index) << "halves alternate";
        }
    }
    ASSERT_EQ(session.Simple(IOCTL_ASIO_GET_SAMPLE_POSITION, &position, sizeof position), STATUS_SUCCESS);
    EXPECT_GT(position.Position, 0u) << "switches were counted";
    EXPECT_EQ(position.Position % kSize, 0u);
    ASSERT_EQ(session.Simple(IOCTL_ASIO_STOP), STATUS_SUCCESS);
    EXPECT_EQ(sim::ThreadPriority(PsGetCurrentThread()), 8);

    // What the host wrote left the card on MADI output 1, whole rings in order.
    EXPECT_GE(LongestRun(capture->Channel(0), kLeftTag, kRing), size_t(kRing));
    EXPECT_GE(LongestRun(capture->Channel(1), kRightTag, kRing), size_t(kRing));

    // The input rings hold the counter of MADI input 1's channels 0 and 1.
    const auto* left_in = reinterpret_cast<const uint32_t*>(entries[0].Half1);
    const auto* right_in = reinterpret_cast<const uint32_t*>(entries[1].Half1);
    for (uint32_t side = 0; side < 2; ++side) {
        SCOPED_TRACE(side ? "right" : "left");
        const uint32_t* ring = side ? right_in : left_in;
        size_t breaks = 0, foreign = 0;
        for (uint32_t i = 0; i < kRing; ++i) {
            if (ring[i] >> 24 != side) ++foreign;
            if (i && (ring[i] & 0xFFFFFF) != ((ring[i - 1] + 1) & 0xFFFFFF)) ++breaks;
        }
        EXPECT_EQ(foreign, 0u) << "words of another channel";
        // The ring was written in order; the place where the card stopped
        // writing is its only seam.
        EXPECT_LE(breaks, 1u);
        EXPECT_NE(ring[kRing - 1] & 0xFFFFFF, 0u) << "the counter arrived";
    }

    ASSERT_EQ(session.Simple(IOCTL_ASIO_DISPOSE_BUFFERS), STATUS_SUCCESS);
    EXPECT_EQ(session.Simple(IOCTL_ASIO_START), NTSTATUS(0xC00000D9)) << "no buffers, nothing to start";
    ASSERT_EQ(session.Simple(IOCTL_ASIO_CLOSE_CONTEXT), STATUS_SUCCESS);
}

// While another host streams on the card, a start waits for the card's
// switch to half 0. A half-1 switch seen first must not keep the wait from
// seeing the next one. Then the streaming host goes away without a word.
TEST(AsioStreaming, StartOnARunningCardSynchronisesAndAClosedHandleEndsTheStream) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    CardObject* card = Card0();
    ASSERT_TRUE(card);
    HostProcess host;
    auto first = std::make_unique<AsioSession>();
    AsioSession second;
    ASSERT_EQ(first->opened, STATUS_SUCCESS);
    ASSERT_EQ(second.opened, STATUS_SUCCESS);
    AsioSession::OpenOptions emulating;
    emulating.emulate_32_bit = 1;
    ASSERT_EQ(first->OpenContext({DeviceId(0, 0)}, emulating), STATUS_SUCCESS);
    ASSERT_EQ(second.OpenContext({DeviceId(0, 1)}, {}), STATUS_SUCCESS);
    std::vector<AsioBufferEntry> one = {{0, 0, 0, 0}, {0, 1, 0, 0}};
    std::vector<AsioBufferEntry> two = {{0, 0, 0, 0}};  // channels count within the host's own devices
    ASSERT_EQ(first->CreateBuffers(&one, 64), STATUS_SUCCESS);
    ASSERT_EQ(second.CreateBuffers(&two, 64), STATUS_SUCCESS);

    // The card's samples are left-aligned 32-bit words already: the 32-bit
    // emulation must leave what the host wrote alone.
    auto* left = reinterpret_cast<uint32_t*>(one[0].Half1);
    for (uint32_t i = 0; i < 2 * 64; ++i) left[i] = 0x7F000100u + i;
    EXPECT_EQ(first->Simple(IOCTL_ASIO_OUTPUT_READY), STATUS_SUCCESS) << "stopped";
    ASSERT_EQ(first->Simple(IOCTL_ASIO_START), STATUS_SUCCESS);
    EXPECT_EQ(first->Simple(IOCTL_ASIO_OUTPUT_READY), STATUS_SUCCESS) << "running";
    uint32_t changed = 0;
    for (uint32_t i = 0; i < 2 * 64; ++i) changed += left[i] != 0x7F000100u + i;
    EXPECT_EQ(changed, 0u) << "samples of a 32-bit channel were shifted";

    ASSERT_EQ(card->Transport->State, LONG(TransportRunning));
    for (int attempt = 0; attempt < 8; ++attempt) {
        SCOPED_TRACE(testing::Message() << "attempt " << attempt);
        ASSERT_EQ(second.Simple(IOCTL_ASIO_START), STATUS_SUCCESS);
        ASSERT_EQ(second.Simple(IOCTL_ASIO_STOP), STATUS_SUCCESS);
    }
    EXPECT_EQ(second.Simple(IOCTL_ASIO_CLOSE_CONTEXT), STATUS_SUCCESS);

    // The first host's handle closes while it streams: the read it left is
    // cancelled, its buffers, views and claims go, and the card is its own
    // again. The card's interrupts stop first, so no switch completes the
    // read before the close does (the interrupt and the passes under way end).
    sim::hw::CardFaultScope faults(m.machine.Card(0));
    m.machine.Card(0).SetFault(sim::hw::CardFault::kLostInterrupts);
    uint8_t vector = 0;
    ASSERT_EQ(m.machine.Card(0).ReadConfig(0x3C, &vector, 1), 1u);
    ASSERT_TRUE(sim::WaitInterruptIdle(vector));
    ASSERT_TRUE(sim::FlushDpcs());
    NotificationRead read(first->File());
    ASSERT_EQ(read.Sent(), STATUS_PENDING);
    ASSERT_EQ(first->Close(), STATUS_SUCCESS);
    first.reset();
    ASSERT_TRUE(read.Done());
    EXPECT_EQ(read.Status(), STATUS_CANCELLED);
    EXPECT_EQ(ReadWriteViews(host.process), 0u);
    EXPECT_EQ(card->Dma.ProcessViews, 0);
    EXPECT_EQ(ULONG(g_AsioLiveContexts), 0u);
    EXPECT_EQ(card->Dma.BlockCount, CardSettingsEntry(0)->PciCfg.DmaNumBlocks);
    EXPECT_NE(card->Transport->State, LONG(TransportRunning));
    AsioSession third;
    ASSERT_EQ(third.opened, STATUS_SUCCESS);
    EXPECT_EQ(third.OpenContext({DeviceId(0, 0)}, {}), STATUS_SUCCESS) << "the devices are free again";
    EXPECT_EQ(third.Simple(IOCTL_ASIO_CLOSE_CONTEXT), STATUS_SUCCESS);
}

// Words of the input rings behind the host's entries (each entry's whole
// ring: half 1 is its start) that are not silence.
size_t InputWordsHeard(const std::vector<AsioBufferEntry>& entries, uint32_t ring) {
    size_t heard = 0;
    for (const AsioBufferEntry& entry : entries) {
        if (!entry.IsInput) continue;
        const auto* words = reinterpret_cast<const uint32_t*>(entry.Half1);
        for (uint32_t i = 0; i < ring; ++i) heard += words[i] != 0;
    }
    return heard;
}

// The input rings are the card's own memory and kept the last run's audio:
// the first half a host read after a start, or from buffers made again,
// was that run's recording. Both now begin silent.
TEST(AsioStreaming, ARestartOrNewBuffersHandTheHostNoInputOfAnEarlierRun) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    sim::hw::CardModel& model = m.machine.Card(0);
    HostProcess host;
    AsioSession session;
    ASSERT_EQ(session.opened, STATUS_SUCCESS);
    ASSERT_EQ(session.OpenContext({DeviceId(1, 0)}, {}), STATUS_SUCCESS);
    constexpr uint32_t kSize = 256, kRing = 2 * kSize;
    std::vector<AsioBufferEntry> entries = {{1, 0, 0, 0}, {1, 1, 0, 0}};
    ASSERT_EQ(session.CreateBuffers(&entries, kSize), STATUS_SUCCESS);

    // A run that records the counter of MADI input 1 over both halves: the
    // third switch after the start comes once the card wrote each half.
    auto record_a_run = [&] {
        model.PlugMadiInput(sim::hw::kMadiPort1, sim::hw::MadiGenerator::Counter());
        std::vector<std::unique_ptr<NotificationRead>> reads;
        for (int i = 0; i < 4; ++i) reads.push_back(std::make_unique<NotificationRead>(session.File()));
        ASSERT_EQ(session.Simple(IOCTL_ASIO_START), STATUS_SUCCESS);
        reads[3]->Wait();
        ASSERT_EQ(session.Simple(IOCTL_ASIO_STOP), STATUS_SUCCESS);
        ASSERT_GT(InputWordsHeard(entries, kRing), kRing) << "the run was recorded";
        // From here on the card records silence: a word heard is an old one.
        model.UnplugMadiInput(sim::hw::kMadiPort1);
    };

    struct Row {
        const char* label;
        std::function<void()> act;
    } rows[] = {
        {"buffers made again",
         [&] {
             ASSERT_EQ(session.Simple(IOCTL_ASIO_DISPOSE_BUFFERS), STATUS_SUCCESS);
             ASSERT_EQ(session.CreateBuffers(&entries, kSize), STATUS_SUCCESS);
         }},
        {"a start",
         [&] {
             NotificationRead first(session.File());
             ASSERT_EQ(session.Simple(IOCTL_ASIO_START), STATUS_SUCCESS);
             ASSERT_TRUE(first.Done()) << "the start reports its half 0";
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        record_a_run();
        row.act();
        EXPECT_EQ(InputWordsHeard(entries, kRing), 0u) << "words of the earlier run";
        if (HasFatalFailure()) return;
        EXPECT_EQ(session.Simple(IOCTL_ASIO_STOP), STATUS_SUCCESS);
    }
    ASSERT_EQ(session.Simple(IOCTL_ASIO_CLOSE_CONTEXT), STATUS_SUCCESS);
}

// A mode of faster frames stops the card recording and playing the pairs it
// does not carry, and their input rings kept the last audio recorded: the
// host heard it again at every switch, and the channels said they were
// active. Those inputs now read silence and tell the host they are not.
TEST(AsioStreaming, PairsTheClockModeStopsCarryingReadSilenceAndAreNotActive) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    CardObject* card = Card0();
    ASSERT_TRUE(card);
    sim::hw::CardModel& model = m.machine.Card(0);
    model.PlugMadiInput(sim::hw::kMadiPort1, sim::hw::MadiGenerator::Counter());
    model.PlugMadiInput(sim::hw::kMadiPort2, sim::hw::MadiGenerator::Counter());
    HostProcess host;
    AsioSession session;
    ASSERT_EQ(session.opened, STATUS_SUCCESS);
    // Input pairs 0 and 40, output pair 40; 96 kHz frames carry pairs 0 to 31.
    ASSERT_EQ(session.OpenContext({DeviceId(1, 0), DeviceId(1, 40), DeviceId(0, 40)}, {}), STATUS_SUCCESS);
    constexpr uint32_t kSize = 256, kRing = 2 * kSize;
    std::vector<AsioBufferEntry> carried = {{1, 0, 0, 0}, {1, 1, 0, 0}};
    std::vector<AsioBufferEntry> dropped = {{1, 2, 0, 0}, {1, 3, 0, 0}};
    std::vector<AsioBufferEntry> entries = carried;
    entries.insert(entries.end(), dropped.begin(), dropped.end());
    entries.push_back({0, 0, 0, 0});
    entries.push_back({0, 1, 0, 0});
    ASSERT_EQ(session.CreateBuffers(&entries, kSize), STATUS_SUCCESS);
    std::copy(entries.begin(), entries.begin() + 2, carried.begin());
    std::copy(entries.begin() + 2, entries.begin() + 4, dropped.begin());

    auto active = [&](int32_t input, int32_t channel) {
        alignas(8) AsioChannelInfoRecord info{};
        info.Channel = channel;
        info.IsInput = input;
        EXPECT_EQ(session.Simple(IOCTL_ASIO_GET_CHANNEL_INFO, &info, sizeof info), STATUS_SUCCESS);
        return info.IsActive;
    };
    // Pends `count` reads and waits for the switch that completes the last.
    auto stream_switches = [&](int count) {
        std::vector<std::unique_ptr<NotificationRead>> reads;
        for (int i = 0; i < count; ++i) reads.push_back(std::make_unique<NotificationRead>(session.File()));
        reads.back()->Wait();
    };

    ASSERT_EQ(session.Simple(IOCTL_ASIO_START), STATUS_SUCCESS);
    stream_switches(3);
    ASSERT_GT(InputWordsHeard(dropped, kRing), kRing) << "pair 40 recorded at 48 kHz frames";
    for (int32_t channel : {2, 3}) EXPECT_EQ(active(1, channel), 1) << "input " << channel;

    // The clock goes to 96 kHz frames while the host streams.
    SendClockStatusEvent(card, _cm96);
    stream_switches(4);
    EXPECT_EQ(InputWordsHeard(dropped, kRing), 0u) << "pair 40 kept its last recording";
    EXPECT_GT(InputWordsHeard(carried, kRing), kRing) << "pair 0 records on";
    struct Row {
        int32_t input, channel, active;
    } rows[] = {{1, 0, 1}, {1, 1, 1}, {1, 2, 0}, {1, 3, 0}, {0, 0, 0}, {0, 1, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << (row.input ? "input " : "output ") << row.channel);
        EXPECT_EQ(active(row.input, row.channel), row.active);
    }
    ASSERT_EQ(session.Simple(IOCTL_ASIO_STOP), STATUS_SUCCESS);
    SendClockStatusEvent(card, _cm48);
    EXPECT_EQ(active(1, 2), 1) << "carried again";
    ASSERT_EQ(session.Simple(IOCTL_ASIO_CLOSE_CONTEXT), STATUS_SUCCESS);
}

// The card records nothing into the rings of the pairs its clock mode does
// not carry, yet the notification path zeroed their halves at every switch:
// work in proportion to the buffer between the interrupt and the host's
// callback. Their silence is written when the pairs carried change: a word
// put into such a ring stays until the next change.
TEST(AsioStreaming, UncarriedInputsAreSilencedAtAChangeOfThePairsCarriedNotAtEverySwitch) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    CardObject* card = Card0();
    ASSERT_TRUE(card);
    m.machine.Card(0).PlugMadiInput(sim::hw::kMadiPort2, sim::hw::MadiGenerator::Counter());
    HostProcess host;
    AsioSession session;
    ASSERT_EQ(session.opened, STATUS_SUCCESS);
    // Input pair 40: carried at 48 kHz frames, not at 96 or 192 kHz frames.
    ASSERT_EQ(session.OpenContext({DeviceId(1, 40)}, {}), STATUS_SUCCESS);
    constexpr uint32_t kSize = 256, kRing = 2 * kSize;
    std::vector<AsioBufferEntry> entries = {{1, 0, 0, 0}, {1, 1, 0, 0}};
    ASSERT_EQ(session.CreateBuffers(&entries, kSize), STATUS_SUCCESS);
    auto stream_switches = [&](int count) {
        std::vector<std::unique_ptr<NotificationRead>> reads;
        for (int i = 0; i < count; ++i) reads.push_back(std::make_unique<NotificationRead>(session.File()));
        reads.back()->Wait();
    };
    auto mark = [&] {
        for (const AsioBufferEntry& entry : entries) {
            reinterpret_cast<uint32_t*>(entry.Half0)[0] = 0x5A5A5A5A;
            reinterpret_cast<uint32_t*>(entry.Half1)[0] = 0x5A5A5A5A;
        }
    };

    ASSERT_EQ(session.Simple(IOCTL_ASIO_START), STATUS_SUCCESS);
    stream_switches(3);
    ASSERT_GT(InputWordsHeard(entries, kRing), kRing) << "pair 40 records at 48 kHz frames";
    SendClockStatusEvent(card, _cm96);
    stream_switches(3);
    ASSERT_EQ(InputWordsHeard(entries, kRing), 0u) << "silent once not carried";

    mark();
    stream_switches(4);
    EXPECT_EQ(InputWordsHeard(entries, kRing), 4u) << "the switches wrote the uncarried halves again";
    // Another mode that does not carry the pair either: silence follows the change.
    SendClockStatusEvent(card, _cm192);
    stream_switches(2);
    EXPECT_EQ(InputWordsHeard(entries, kRing), 0u) << "the change left the words";
    ASSERT_EQ(session.Simple(IOCTL_ASIO_STOP), STATUS_SUCCESS);
    SendClockStatusEvent(card, _cm48);
    ASSERT_EQ(session.Simple(IOCTL_ASIO_CLOSE_CONTEXT), STATUS_SUCCESS);
}

}  // namespace
