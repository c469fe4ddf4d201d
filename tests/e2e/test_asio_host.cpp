// An ASIO host in a user process of the simulated machine: it opens the
// ASIO device, claims a stereo input and output, sets the rate, gets the
// cards' rings mapped as its buffers, starts, and at every buffer switch
// reads a notification, fills the output half and reads the input half.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "card/card_life.h"
#include "control/card_model.h"
#include "control/process.h"
#include "machine_fixture.h"
#include "shared/asio_wire.h"
#include "windows.h"

namespace {

using test::DriverMachine;

// The two words differ so that swapped output channels would fail the search in the capture.
constexpr ULONG kOutLeft = 0x11223300, kOutRight = 0x44556600;

// The whole range has to lie inside a single view, so one that runs across two neighbouring views
// is refused. The end is exclusive: in a view at 0x1000 of length 0x1000, 0x800 bytes at 0x1800
// end at 0x2000 and pass, while one byte more fails.
bool InProcessView(PEPROCESS process, uint64_t address, size_t bytes) {
    for (const sim::UserView& view : sim::ProcessViews(process)) {
        const auto base = reinterpret_cast<uint64_t>(view.address);
        if (address >= base && address + bytes <= base + view.length) return true;
    }
    return false;
}

// The host's side of the ASIO device, as the ASIO driver drives it.
class Host {
public:
    // The process scope is entered in the initialiser list, before the body opens the device, so
    // the open and the client belong to the given process. Failures are only recorded here,
    // because gtest's fatal assertions cannot be used in a constructor; a test then goes on with a
    // host whose requests fail.
    explicit Host(PEPROCESS process) : process_(process), scope_(process) {
        // The overlapped flag is what lets the notification reads stay pending while the host goes
        // on with other requests.
        device_ = CreateFileW(u"\\\\.\\nixorak4Asio000", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
        EXPECT_NE(device_, INVALID_HANDLE_VALUE);
        // The driver writes the client handle into client_, and the later requests name the client
        // by it.
        EXPECT_TRUE(Ioctl(IOCTL_ASIO_OPEN_CLIENT, nullptr, 0, &client_, sizeof client_));
    }
    // The device is closed before the events, because closing it brings back reads that are still
    // pending and those signal their events. The process scope is a member, so it is left only
    // after this body has run.
    ~Host() {
        if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
        for (auto& read : reads_)
            if (read.overlapped.hEvent) CloseHandle(read.overlapped.hEvent);
    }

    // Sends one synchronous request and answers whether it succeeded. The byte count is handed
    // back on failure too, and starts from 0.
    bool Ioctl(ULONG function, const void* in, ULONG in_bytes, void* out, ULONG out_bytes, DWORD* bytes = nullptr) {
        DWORD returned = 0;
        // The access bits are part of the control code: 2 as soon as there is input, 1 for output
        // alone, 0 for neither. Opening the client, which only returns a handle, goes out with 1;
        // asking for the sample rate, which passes the handle in and gets a word back, goes out
        // with 2.
        const ULONG access = in ? 2 : (out ? 1 : 0);
        const BOOL ok = DeviceIoControl(device_, AsioIoctl(function, access), const_cast<void*>(in), in_bytes, out,
                                        out_bytes, &returned, nullptr);
        if (bytes) *bytes = returned;
        return ok;
    }
    bool IoctlHandle(ULONG function) { return Ioctl(function, &client_, sizeof client_, nullptr, 0); }
    bool IoctlWord(ULONG function, ULONG word, void* out = nullptr, ULONG out_bytes = 0) {
        // The request is packed by hand: the handle in bytes 0 to 7 and the word in bytes 8 to 11.
        // A plain struct of the two would normally be padded to 16 bytes.
        UCHAR in[12];
        std::memcpy(in, &client_, 8);
        std::memcpy(in + 8, &word, 4);
        return Ioctl(function, in, sizeof in, out, out_bytes);
    }

    // The driver answers with an address in this process, not with a copy of the table. The
    // pointer is therefore good only while the driver keeps the table mapped; callers check for
    // null, which means the request failed.
    const AsioDeviceList* DeviceList() {
        AsioDeviceListRequest request{client_, 0};
        uint64_t address = 0;
        if (!Ioctl(IOCTL_ASIO_GET_DEVICE_LIST, &request, sizeof request, &address, sizeof address)) return nullptr;
        return reinterpret_cast<const AsioDeviceList*>(address);
    }

    // The request is the fixed header followed directly by one 4-byte id per device, so two
    // devices add 8 bytes. DeviceCount has to agree with the ids that follow.
    bool OpenContext(const std::vector<ULONG>& ids) {
        std::vector<UCHAR> request(sizeof(AsioOpenContextRequest) + 4 * ids.size());
        AsioOpenContextRequest header{};
        header.Client = client_;
        header.NotificationRoutine = 0x4000;
        // The streaming test expects this value back in the notifications, which shows that they
        // belong to this context.
        header.Cookie = 0xC00C1E;
        header.Priority = 24;
        header.BufferSize = 1;
        header.PrefSRate = 48000;
        header.PrefCsrc = -1;
        header.DeviceCount = ULONG(ids.size());
        std::memcpy(request.data(), &header, sizeof header);
        std::memcpy(request.data() + sizeof header, ids.data(), 4 * ids.size());
        return Ioctl(IOCTL_ASIO_OPEN_CONTEXT, request.data(), ULONG(request.size()), nullptr, 0);
    }

    // Buffers for input 0, 1 and output 0, 1 of the claimed devices.
    bool CreateBuffers(int32_t size) {
        struct {
            AsioBufferRequest request;
        } in{{client_, 4, size}};
        // The order fixes the numbers that Half takes: 0 and 1 are the left and right input, 2 and
        // 3 the left and right output. The array is passed as the output buffer but also carries
        // the choice of channels in; the driver fills in the addresses of the two halves.
        entries_ = {AsioBufferEntry{1, 0, 0, 0}, AsioBufferEntry{1, 1, 0, 0}, AsioBufferEntry{0, 0, 0, 0},
                    AsioBufferEntry{0, 1, 0, 0}};
        return Ioctl(IOCTL_ASIO_CREATE_BUFFERS, &in, sizeof in, entries_.data(), sizeof entries_);
    }
    // Usable only after CreateBuffers has succeeded, since the addresses are zero until then. Any
    // index other than 0 selects the second half, so callers check the index first.
    ULONG* Half(int entry, ULONG index) {
        return reinterpret_cast<ULONG*>(index == 0 ? entries_[entry].Half0 : entries_[entry].Half1);
    }

    // Called before the start, so that reads are already waiting at the first buffer switch. The
    // events are manual-reset: they stay signalled after a wait, which lets a completed read be
    // recognised again until Pend resets it.
    void PendReads() {
        for (auto& read : reads_) {
            if (!read.overlapped.hEvent) read.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            Pend(read);
        }
    }
    // The next completed notification (in pend order), re-pending its read.
    bool NextNotification(AsioNotificationRead* out, DWORD timeout_ms = 2000) {
        // The reads are taken in turn, 0, 1, 2, 3 and then 0 again, which matches the order in
        // which they were pended.
        Read& read = reads_[next_read_];
        next_read_ = (next_read_ + 1) % reads_.size();
        if (WaitForSingleObject(read.overlapped.hEvent, timeout_ms) != WAIT_OBJECT_0) return false;
        DWORD bytes = 0;
        const BOOL ok = GetOverlappedResult(device_, &read.overlapped, &bytes, FALSE);
        // The record is copied out before the read is pended again, because the next notification
        // is written into the same memory. A read that failed is not pended again, and a short
        // record counts as failure.
        std::memcpy(out, &read.record, sizeof *out);
        if (ok) Pend(read);
        return ok && bytes == sizeof(AsioNotificationRead);
    }

    // Pends again every read that has completed, so that all of them wait.
    void RefillReads() {
        // A timeout of 0 only polls. The notifications of completed reads are dropped and
        // next_read_ stays where it is, so the turn order no longer holds afterwards; this suits a
        // host that is about to close.
        for (auto& read : reads_)
            if (WaitForSingleObject(read.overlapped.hEvent, 0) == WAIT_OBJECT_0) Pend(read);
    }
    // Every read has come back; answers how many were cancelled, or -1 when
    // one is still pending or came back with another failure.
    int ReadsCancelled(DWORD timeout_ms = 2000) {
        // The timeout applies to each read, so four reads can take up to 8 seconds with the
        // default.
        int cancelled = 0;
        for (auto& read : reads_) {
            if (WaitForSingleObject(read.overlapped.hEvent, timeout_ms) != WAIT_OBJECT_0) return -1;
            // The status is taken from the OVERLAPPED itself, because the device handle may
            // already be closed. 0xC0000120 is STATUS_CANCELLED; a read that succeeded is accepted
            // but not counted.
            const ULONG status = ULONG(read.overlapped.Internal);
            if (status == 0xC0000120)
                ++cancelled;
            else if (status != 0)
                return -1;
        }
        return cancelled;
    }

    AsioClientHandle client() const { return client_; }
    HANDLE device() const { return device_; }
    // For a test that has closed the device handle itself, so that the destructor does not close
    // it a second time.
    void Forget() { device_ = INVALID_HANDLE_VALUE; }

private:
    // While a read is pending, the system writes into both members, so they must stay at the same
    // address until it completes. That is why they live in a fixed array inside the host.
    struct Read {
        AsioNotificationRead record{};
        OVERLAPPED overlapped{};
    };
    void Pend(Read& read) {
        ResetEvent(read.overlapped.hEvent);
        const BOOL done = ReadFile(device_, &read.record, sizeof read.record, nullptr, &read.overlapped);
        // The read must be left waiting; one that completes at once or fails with another error is
        // recorded as a test failure.
        EXPECT_TRUE(!done && GetLastError() == ERROR_IO_PENDING);
    }

    PEPROCESS process_;
    sim::ProcessScope scope_;
    HANDLE device_ = INVALID_HANDLE_VALUE;
    AsioClientHandle client_ = 0;
    std::array<AsioBufferEntry, 4> entries_{};
    std::array<Read, 4> reads_{};
    size_t next_read_ = 0;
};

// Follows one stream through the whole sequence of requests, checking the input against a known
// generator and the output against what the card sent.
TEST(AsioHost, StreamsOneCardThroughItsOwnBuffers) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    sim::hw::CardModel& card = m.machine.Card(0);
    // The generator's words carry the channel number in the top byte and count up by one per
    // sample, which the input check in round 20 relies on.
    card.PlugMadiInput(sim::hw::kMadiPort1, sim::hw::MadiGenerator::Counter());
    auto capture = std::make_shared<sim::hw::MadiCapture>();
    card.CaptureMadiOutput(sim::hw::kMadiPort1, capture);

    PEPROCESS process = sim::CreateProcess("host");
    {
        Host host(process);
        const AsioDeviceList* list = host.DeviceList();
        ASSERT_TRUE(list);
        ASSERT_EQ(list->InputCount, 64u);
        ASSERT_EQ(list->OutputCount, 64u);
        const auto* inputs = reinterpret_cast<const AsioDeviceEntry*>(list->Inputs);
        const auto* outputs = reinterpret_cast<const AsioDeviceEntry*>(list->Outputs);
        EXPECT_TRUE(InProcessView(process, list->Inputs, sizeof(AsioDeviceEntry)));
        ASSERT_TRUE(host.OpenContext({inputs[0].DeviceId, outputs[0].DeviceId}));

        std::array<AsioClockSourceRecord, 8> clocks{};
        ASSERT_TRUE(host.IoctlWord(IOCTL_ASIO_GET_CLOCK_SOURCES, ULONG(clocks.size()), clocks.data(), sizeof clocks));
        EXPECT_STREQ(clocks[0].Name, "Nixora Manager Clock Setup");
        ASSERT_TRUE(host.IoctlWord(IOCTL_ASIO_SET_SAMPLE_RATE, 48000));
        ULONG rate = 0;
        AsioClientHandle handle = host.client();
        ASSERT_TRUE(host.Ioctl(IOCTL_ASIO_GET_SAMPLE_RATE, &handle, sizeof handle, &rate, sizeof rate));
        EXPECT_EQ(rate, 48000u);
        AsioBufferSizeRange range{};
        ASSERT_TRUE(host.Ioctl(IOCTL_ASIO_GET_BUFFER_SIZE, &handle, sizeof handle, &range, sizeof range));
        ULONG latencies[2] = {};
        ASSERT_TRUE(host.Ioctl(IOCTL_ASIO_GET_LATENCIES, &handle, sizeof handle, latencies, sizeof latencies));

        const ULONG size = range.Preferred;
        ASSERT_TRUE(host.CreateBuffers(int32_t(size)));
        EXPECT_GE(latencies[0], 0u);
        // Four channels with two halves each make eight ranges. A sample takes 4 bytes, so a half
        // of 256 samples needs 1024 mapped bytes.
        for (int entry = 0; entry < 4; ++entry)
            for (ULONG half = 0; half < 2; ++half)
                EXPECT_TRUE(InProcessView(process, reinterpret_cast<uint64_t>(host.Half(entry, half)), 4 * size))
                    << "entry " << entry << " half " << half;

        host.PendReads();
        ASSERT_TRUE(host.IoctlHandle(IOCTL_ASIO_START));
        uint64_t position = 0;
        for (int round = 0; round < 24; ++round) {
            SCOPED_TRACE(testing::Message() << "round " << round);
            AsioNotificationRead note{};
            ASSERT_TRUE(host.NextNotification(&note));
            // The record is packed: its fields are copied before they are compared.
            const uint32_t kind = note.Header.Kind, payload = note.Header.PayloadSize;
            const uint64_t client = note.Notification.Client, cookie = note.Notification.Cookie;
            const uint32_t sample_rate = note.Notification.SampleRate;
            const uint64_t sample_position = note.Notification.SamplePosition;
            EXPECT_EQ(kind, AsioNotificationKind);
            EXPECT_EQ(payload, 44u);
            EXPECT_EQ(client, host.client());
            EXPECT_EQ(cookie, 0xC00C1Eu);
            EXPECT_EQ(sample_rate, 48000u);
            // The first position may still be 0 and equal positions pass here; the check after the
            // loop makes sure that the position moved at all.
            EXPECT_GE(sample_position, position);
            position = sample_position;
            const ULONG index = note.Notification.BufferIndex;
            // Fatal, because the index chooses the memory that is written next.
            ASSERT_LT(index, 2u);
            ULONG* left = host.Half(2, index);
            ULONG* right = host.Half(3, index);
            for (ULONG i = 0; i < size; ++i) {
                left[i] = kOutLeft;
                right[i] = kOutRight;
            }
            // By this round the earlier switches have let the card record into both halves. With
            // 256 samples, a first word of 0x00000500 must be followed by a last word of
            // 0x000005FF, a difference of 255; a lost or repeated sample would change it.
            if (round == 20) {
                // A recorded half of the input: consecutive counter words of
                // MADI channels 0 and 1.
                const ULONG* in_left = host.Half(0, index);
                const ULONG* in_right = host.Half(1, index);
                EXPECT_EQ(in_left[0] >> 24, 0u);
                EXPECT_EQ(in_right[0] >> 24, 1u);
                EXPECT_EQ(in_left[size - 1] - in_left[0], size - 1);
            }
        }
        EXPECT_GT(position, 0u);
        // The teardown undoes the setup in reverse: stream, buffers, context, client. The handle
        // itself is closed by the destructor.
        ASSERT_TRUE(host.IoctlHandle(IOCTL_ASIO_STOP));
        ASSERT_TRUE(host.IoctlHandle(IOCTL_ASIO_DISPOSE_BUFFERS));

        // What the host wrote left the card on MADI output 1.
        const std::vector<uint32_t> out_left = capture->Channel(0);
        const std::vector<uint32_t> out_right = capture->Channel(1);
        // The words are searched for anywhere in the capture, since it also holds what the card
        // sent before the host had filled its first half.
        EXPECT_NE(std::find(out_left.begin(), out_left.end(), kOutLeft), out_left.end());
        EXPECT_NE(std::find(out_right.begin(), out_right.end(), kOutRight), out_right.end());
        ASSERT_TRUE(host.IoctlHandle(IOCTL_ASIO_CLOSE_CONTEXT));
        ASSERT_TRUE(host.IoctlHandle(IOCTL_ASIO_CLOSE_CLIENT));
    }
    sim::EndProcess(process);
    card.ReleaseMadiCapture(sim::hw::kMadiPort1, capture);
}

// The first host closes its handle in mid-stream, without stopping or disposing of anything, so
// the close alone has to cancel the reads, unmap the buffers and free the claimed devices.
TEST(AsioHost, ClosingAStreamingHostReleasesEverythingForTheNext) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    PEPROCESS first = sim::CreateProcess("first host");
    PEPROCESS second = sim::CreateProcess("second host");
    // Kept outside the block because the device table the ids are read from is unmapped when the
    // first host closes.
    ULONG in_id = 0, out_id = 0;
    {
        Host host(first);
        const AsioDeviceList* list = host.DeviceList();
        ASSERT_TRUE(list);
        in_id = reinterpret_cast<const AsioDeviceEntry*>(list->Inputs)[0].DeviceId;
        out_id = reinterpret_cast<const AsioDeviceEntry*>(list->Outputs)[0].DeviceId;
        ASSERT_TRUE(host.OpenContext({in_id, out_id}));
        AsioClientHandle handle = host.client();
        AsioBufferSizeRange range{};
        ASSERT_TRUE(host.Ioctl(IOCTL_ASIO_GET_BUFFER_SIZE, &handle, sizeof handle, &range, sizeof range));
        // The largest buffer makes the switches rarest, so few reads can complete between the
        // refill and the close.
        ASSERT_TRUE(host.CreateBuffers(int32_t(range.MaxSize)));
        host.PendReads();
        ASSERT_TRUE(host.IoctlHandle(IOCTL_ASIO_START));
        AsioNotificationRead note{};
        ASSERT_TRUE(host.NextNotification(&note));

        {
            // Another host is refused the claimed devices, with the code itself.
            Host other(second);
            ASSERT_TRUE(other.DeviceList());
            EXPECT_FALSE(other.OpenContext({in_id, out_id}));
            EXPECT_EQ(GetLastError(), 106u);
        }
        // The handle and the reads belong to the first process, so the close and the waits are
        // done in its scope after the second host has had its turn.
        sim::ProcessScope scope(first);
        // Four reads wait; a switch may still deliver one before the close,
        // the others come back cancelled.
        host.RefillReads();
        ASSERT_TRUE(CloseHandle(host.device()));
        host.Forget();
        // Of four reads at most one is allowed to have been delivered, which leaves at least three
        // cancelled. A read that never came back gives -1 and fails here as well.
        EXPECT_GE(host.ReadsCancelled(), 3);
    }
    EXPECT_TRUE(sim::ProcessViews(first).empty());
    {
        // The same ids are claimed again, now by the process that was refused before.
        Host host(second);
        ASSERT_TRUE(host.DeviceList());
        EXPECT_TRUE(host.OpenContext({in_id, out_id}));
    }
    sim::EndProcess(first);
    sim::EndProcess(second);
}

}  // namespace

namespace {

// Two cards are present and the host streams on the second, so the driver must drop that card's
// stream while the first card and the open handle stay usable.
TEST(AsioHost, ACardThatGoesWhileAHostStreamsOnItTakesTheStreamWithIt) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    PEPROCESS process = sim::CreateProcess("host");
    {
        Host host(process);
        const AsioDeviceList* list = host.DeviceList();
        ASSERT_TRUE(list);
        ASSERT_EQ(list->InputCount, 128u);
        // The second card's first stereo input and output.
        const auto* inputs = reinterpret_cast<const AsioDeviceEntry*>(list->Inputs);
        const auto* outputs = reinterpret_cast<const AsioDeviceEntry*>(list->Outputs);
        // Each card contributes 64 entries to each list, so index 64 is the first entry of the
        // second card.
        ASSERT_TRUE(host.OpenContext({inputs[64].DeviceId, outputs[64].DeviceId}));
        AsioClientHandle handle = host.client();
        AsioBufferSizeRange range{};
        ASSERT_TRUE(host.Ioctl(IOCTL_ASIO_GET_BUFFER_SIZE, &handle, sizeof handle, &range, sizeof range));
        ASSERT_TRUE(host.CreateBuffers(int32_t(range.Preferred)));
        host.PendReads();
        ASSERT_TRUE(host.IoctlHandle(IOCTL_ASIO_START));
        AsioNotificationRead note{};
        ASSERT_TRUE(host.NextNotification(&note));

        m.machine.SurpriseRemoveCard(1);
        EXPECT_EQ(ULONG(g_CardObjectCount), 1u);
        // The host lost its devices and buffers; its views of the card are gone.
        ULONG counts[2] = {};
        ASSERT_TRUE(host.Ioctl(IOCTL_ASIO_GET_CHANNELS, &handle, sizeof handle, counts, sizeof counts));
        // The remaining card has 64 stereo input devices, and 64 times 2 channels is 128.
        EXPECT_EQ(counts[0], 128u);  // no claimed devices: every remaining card's channels
        EXPECT_FALSE(host.IoctlHandle(IOCTL_ASIO_START));
        EXPECT_EQ(sim::ProcessViews(process).size(), 1u);  // the device table only
    }
    sim::EndProcess(process);
}

}  // namespace

namespace {

// The context is open and reads are waiting, but no buffers exist and nothing was started when the
// only card goes. The host's handle outlives the card and is closed at the end of the block.
TEST(AsioHost, TheLastCardGoingWhileAHostHasTheDeviceOpenLeavesTheHostAClosableHandle) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    PEPROCESS process = sim::CreateProcess("host");
    {
        Host host(process);
        const AsioDeviceList* list = host.DeviceList();
        ASSERT_TRUE(list);
        const auto* inputs = reinterpret_cast<const AsioDeviceEntry*>(list->Inputs);
        // A single input is claimed here, without an output.
        ASSERT_TRUE(host.OpenContext({inputs[0].DeviceId}));
        host.PendReads();
        m.machine.SurpriseRemoveCard(0);
        EXPECT_EQ(g_CardObjectCount, 0);
    }
    sim::EndProcess(process);
    // The unload comes after the host has closed its handle and its process has ended. The pool
    // report is read last, when an empty text means that no driver allocation is left over.
    EXPECT_EQ(m.machine.UnloadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(test::DriverPoolReport(), "");
}

}  // namespace
