// Kernel-streaming requests of a user-mode client: the framework probes and
// captures its buffers before a filter or pin reads them, locks its stream
// data, and gives back what the client is owed at completion. Hostile
// buffers (null, kernel, unmapped, short) end in an error, never a fault.

#include <cstdint>

#include "control/process.h"
#include "wavecyclic_fixture.h"
#include "windows.h"

namespace pctest {
namespace {

using test::UnmappedPage;

// Sends property, event and stream requests as a user-mode client, then checks the status, the
// byte count, and what reached the miniport's log or the cyclic buffer. SetUp opens the filter and
// creates the client process. UserControl enters that process for the length of one request, and
// OpenRenderOrCapture opens a pin and keeps its stream in stream_. The hostile cases are tables of
// rows, most of which spoil one thing in an otherwise valid request, so the expected status can be
// traced to that one thing.
class UserRequests : public WaveCyclicTest {
protected:
    void SetUp() override {
        WaveCyclicTest::SetUp();
        filter_ = OpenFilter();
        ASSERT_NE(filter_, nullptr);
        process_ = sim::CreateProcess("client.exe");
    }
    // The client process ends before the base class tears its fixture down, the reverse of the
    // order in SetUp.
    void TearDown() override {
        sim::EndProcess(process_);
        WaveCyclicTest::TearDown();
    }
    // A request from a thread of the user process.
    Reply UserControl(PFILE_OBJECT file, ULONG code, const void* in, ULONG in_size, void* out, ULONG out_size) {
        // Declared before the request so that it is destroyed after it: the request is built,
        // finished and destroyed while the client process is current, which its addresses and
        // handles need.
        sim::ProcessScope scope(process_);
        Request request(file, code, in, in_size, out, out_size, UserMode);
        return request.Result();
    }
    // Pin 0 is the render pin and pin 1 the capture pin. Each call overwrites stream_ with the
    // miniport's newest stream, so a test that opens both must save the first stream before
    // opening the second.
    PFILE_OBJECT OpenRenderOrCapture(ULONG pin) {
        PFILE_OBJECT file = OpenPin(filter_, pin, WaveFormat(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 48000, 16));
        stream_ = miniport_.streams.back();
        return file;
    }

    PFILE_OBJECT filter_ = nullptr;
    PEPROCESS process_ = nullptr;
    TestStream* stream_ = nullptr;
};

TEST_F(UserRequests, PropertiesOfAUserClientAreAnsweredThroughCapturedBuffers) {
    PFILE_OBJECT pin = OpenRenderOrCapture(0);
    ASSERT_NE(pin, nullptr);
    const KSPROPERTY set{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    KSSTATE state = KSSTATE_PAUSE;
    EXPECT_EQ(UserControl(pin, IOCTL_KS_PROPERTY, &set, sizeof set, &state, sizeof state).status, STATUS_SUCCESS);
    const KSPROPERTY get{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET};
    // Starts at a value that is no KSSTATE, so the later comparison with KSSTATE_PAUSE passes only
    // if the reply wrote to the client's variable.
    KSSTATE got = KSSTATE(99);
    const Reply reply = UserControl(pin, IOCTL_KS_PROPERTY, &get, sizeof get, &got, sizeof got);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, sizeof got);
    EXPECT_EQ(got, KSSTATE_PAUSE);

    // The filter's pin count, through the filter's own file.
    const KSPROPERTY count{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
    ULONG pins = 0;
    EXPECT_EQ(UserControl(filter_, IOCTL_KS_PROPERTY, &count, sizeof count, &pins, sizeof pins).status, STATUS_SUCCESS);
    // The render pin, the capture pin and the bridge pin.
    EXPECT_EQ(pins, 3u);

    // A size query: no value buffer, the size the value needs comes back
    // with the warning.
    const KSP_PIN ranges{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET}, 0, 0};
    const Reply size = UserControl(filter_, IOCTL_KS_PROPERTY, &ranges, sizeof ranges, nullptr, 0);
    EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
    // An 8-byte KSMULTIPLE_ITEM and two ranges of 88 bytes: 8 + 2 * 88 = 184. Nothing is written,
    // as the client gave no buffer; the size travels in the information field alone.
    EXPECT_EQ(size.information, sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(KSDATARANGE_AUDIO));
}

TEST_F(UserRequests, HostileBuffersOfAPropertyEndInAnError) {
    PFILE_OBJECT pin = OpenRenderOrCapture(0);
    ASSERT_NE(pin, nullptr);
    const KSPROPERTY get{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET};
    KSSTATE state{};
    void* kernel = ExAllocatePoolWithTag(NonPagedPool, 64, sim::Tag("Test"));
    void* unmapped = UnmappedPage();
    ASSERT_NE(unmapped, nullptr);
    // The pool block holds a well-formed property, so the "kernel property" row can be refused for
    // its address but not for its contents.
    std::memcpy(kernel, &get, sizeof get);
    // The wrapping row starts 5 bytes below the top of the address space, so adding the 24 bytes
    // of a KSPROPERTY runs past the end and wraps to a small address; a range check that compares
    // just the computed end would miss it. The null value row has a nonzero length, which sets it
    // apart from a size query (null and 0). The short value row offers 2 bytes for a 4-byte state
    // and gets an error, not the size query's warning.
    struct Case {
        const char* label;
        const void* in;
        ULONG in_size;
        void* out;
        ULONG out_size;
        NTSTATUS expected;
    } cases[] = {
        {"null property", nullptr, sizeof get, &state, sizeof state, STATUS_ACCESS_VIOLATION},
        {"kernel property", kernel, sizeof get, &state, sizeof state, STATUS_ACCESS_VIOLATION},
        {"unmapped property", unmapped, sizeof get, &state, sizeof state, STATUS_ACCESS_VIOLATION},
        {"wrapping property", reinterpret_cast<void*>(~ULONG_PTR(0) - 4), sizeof get, &state, sizeof state,
         STATUS_ACCESS_VIOLATION},
        {"short property", &get, 8, &state, sizeof state, STATUS_INVALID_BUFFER_SIZE},
        {"null value", &get, sizeof get, nullptr, sizeof state, STATUS_ACCESS_VIOLATION},
        {"kernel value", &get, sizeof get, kernel, sizeof state, STATUS_ACCESS_VIOLATION},
        {"unmapped value", &get, sizeof get, unmapped, sizeof state, STATUS_ACCESS_VIOLATION},
        {"short value", &get, sizeof get, &state, 2, STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Reply reply = UserControl(pin, IOCTL_KS_PROPERTY, c.in, c.in_size, c.out, c.out_size);
        EXPECT_EQ(reply.status, c.expected);
        // A refused request must also report no bytes, whichever of the two buffers was bad.
        EXPECT_EQ(reply.information, 0u);
    }
    ExFreePoolWithTag(kernel, sim::Tag("Test"));
}

TEST_F(UserRequests, ANodeEventReachesAUserClientThroughItsEventHandle) {
    HANDLE signal = nullptr;
    {
        // A handle belongs to the process that was current when it was created, so the event is
        // made, waited on and closed inside the client's scope. It is a manual-reset event,
        // initially unsignalled.
        sim::ProcessScope scope(process_);
        signal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ASSERT_NE(signal, nullptr);
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_EVENT_HANDLE;
    data.EventHandle.Event = signal;
    // The topology flag makes this an event of a node, and the first number after the braces is
    // that node, 0.
    const KSE_NODE event{
        {KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY}, 0, 0};
    ASSERT_EQ(UserControl(filter_, IOCTL_KS_ENABLE_EVENT, &event, sizeof event, &data, sizeof data).status,
              STATUS_SUCCESS);
    PVOID found = nullptr;
    ASSERT_EQ(port_->QueryInterface(IID_IPortEvents, &found), STATUS_SUCCESS);
    auto* events = static_cast<PPORTEVENTS>(found);
    // Polls without waiting, then resets the event. Without the reset a manual-reset event would
    // stay set, and the later checks that expect no signal would see the earlier one.
    auto signalled = [&] {
        sim::ProcessScope scope(process_);
        const bool set = WaitForSingleObject(signal, 0) == WAIT_OBJECT_0;
        ResetEvent(signal);
        return set;
    };
    events->GenerateEventList(nullptr, 0, FALSE, 0, TRUE, 0);
    EXPECT_TRUE(signalled()) << "the node's change";
    // Same call with node 5, while the client enabled node 0.
    events->GenerateEventList(nullptr, 0, FALSE, 0, TRUE, 5);
    EXPECT_FALSE(signalled()) << "another node's change";
    // The client's KSEVENTDATA, at its own address, names the event.
    KSEVENTDATA copy = data;
    // The copy has the same contents and differs only in its address, so NOT_FOUND shows that the
    // event is looked up by the address given when it was enabled.
    EXPECT_EQ(UserControl(filter_, IOCTL_KS_DISABLE_EVENT, &copy, sizeof copy, nullptr, 0).status, STATUS_NOT_FOUND);
    EXPECT_EQ(UserControl(filter_, IOCTL_KS_DISABLE_EVENT, &data, sizeof data, nullptr, 0).status, STATUS_SUCCESS);
    events->GenerateEventList(nullptr, 0, FALSE, 0, TRUE, 0);
    EXPECT_FALSE(signalled()) << "disabled";
    events->Release();
    // One entry for the enable and one for the successful disable. The attempt with the copied
    // KSEVENTDATA adds none, so it was refused without calling the miniport's handler.
    EXPECT_EQ(miniport_.log, (std::vector<std::string>{"event node 0 verb 1", "event node 0 verb 2"}));
    sim::ProcessScope scope(process_);
    CloseHandle(signal);
}

TEST_F(UserRequests, AUserClientsEventEnablingIsCheckedBeforeTheMiniportSeesIt) {
    HANDLE signal = nullptr;
    {
        sim::ProcessScope scope(process_);
        signal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    KEVENT kernel_event;
    // The event object is a real, initialised one, so the refusal of by_object comes from a user
    // client naming a kernel object and not from a bad object.
    KeInitializeEvent(&kernel_event, NotificationEvent, FALSE);
    void* kernel = ExAllocatePoolWithTag(NonPagedPool, sizeof(KSEVENTDATA), sim::Tag("Test"));
    KSEVENTDATA by_handle{};
    by_handle.NotificationType = KSEVENTF_EVENT_HANDLE;
    by_handle.EventHandle.Event = signal;
    std::memcpy(kernel, &by_handle, sizeof by_handle);
    KSEVENTDATA by_object{};
    by_object.NotificationType = KSEVENTF_EVENT_OBJECT;
    by_object.EventObject.Event = &kernel_event;
    KSEVENTDATA no_handle = by_handle;
    // A handle value that was not opened in the client process; the other fields stay those of the
    // valid by_handle.
    no_handle.EventHandle.Event = reinterpret_cast<HANDLE>(ULONG_PTR(0x7FFC));
    const KSE_NODE event{
        {KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY}, 0, 0};
    // The last row passes the pool block as the request itself. It holds event data rather than a
    // KSE_NODE, but the expected access violation is about the address, so the contents should not
    // matter.
    struct Case {
        const char* label;
        const void* in;
        ULONG in_size;
        void* data;
        ULONG data_size;
        NTSTATUS expected;
    } cases[] = {
        {"a kernel object named by a user client", &event, sizeof event, &by_object, sizeof by_object,
         STATUS_INVALID_PARAMETER},
        {"a handle not open in the process", &event, sizeof event, &no_handle, sizeof no_handle, STATUS_INVALID_HANDLE},
        {"kernel event data", &event, sizeof event, kernel, sizeof by_handle, STATUS_ACCESS_VIOLATION},
        {"null event data", &event, sizeof event, nullptr, sizeof by_handle, STATUS_ACCESS_VIOLATION},
        {"short event data", &event, sizeof event, &by_handle, 8, STATUS_INVALID_BUFFER_SIZE},
        {"kernel event", kernel, sizeof event, &by_handle, sizeof by_handle, STATUS_ACCESS_VIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(UserControl(filter_, IOCTL_KS_ENABLE_EVENT, c.in, c.in_size, c.data, c.data_size).status, c.expected);
    }
    // The log is not cleared between rows, so this one check after the loop covers all of them.
    EXPECT_TRUE(miniport_.log.empty()) << "no handler saw a refused request";
    ExFreePoolWithTag(kernel, sim::Tag("Test"));
    sim::ProcessScope scope(process_);
    CloseHandle(signal);
}

TEST_F(UserRequests, AUserClientsFramesReachTheCyclicBufferAndItsRecordingComesBack) {
    PFILE_OBJECT render = OpenRenderOrCapture(0);
    ASSERT_NE(render, nullptr);
    // Saved because opening the capture pin below replaces stream_.
    TestStream* render_stream = stream_;
    std::vector<UCHAR> frames(400);
    // The step of 7 is coprime to 256, so the pattern repeats only after 256 bytes and a shifted
    // or partial copy would not match.
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = UCHAR(i * 7 + 1);
    KSSTATE run = KSSTATE_RUN;
    const KSPROPERTY set{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    ASSERT_EQ(UserControl(render, IOCTL_KS_PROPERTY, &set, sizeof set, &run, sizeof run).status, STATUS_SUCCESS);
    KSSTREAM_HEADER header{};
    header.Size = sizeof header;
    header.Data = frames.data();
    header.FrameExtent = header.DataUsed = ULONG(frames.size());
    // The 400 bytes are expected to fit in the cyclic buffer, so the write completes without the
    // play position being moved. The information field counts the header's bytes, not the 400
    // bytes of frames.
    const Reply written = UserControl(render, IOCTL_KS_WRITE_STREAM, nullptr, 0, &header, sizeof header);
    EXPECT_EQ(written.status, STATUS_SUCCESS);
    EXPECT_EQ(written.information, sizeof header);
    EXPECT_EQ(std::vector<UCHAR>(render_stream->Buffer(), render_stream->Buffer() + frames.size()), frames);
    EXPECT_EQ(header.Data, frames.data()) << "the client's header keeps its own address";

    PFILE_OBJECT capture = OpenRenderOrCapture(1);
    ASSERT_NE(capture, nullptr);
    // Fills the whole buffer before the stream runs. The period of 199 is no power of two, so data
    // taken from a wrongly aligned offset would show up.
    for (ULONG i = 0; i < kBufferBytes; ++i) stream_->Buffer()[i] = UCHAR(i % 199);
    ASSERT_EQ(UserControl(capture, IOCTL_KS_PROPERTY, &set, sizeof set, &run, sizeof run).status, STATUS_SUCCESS);
    std::vector<UCHAR> recorded(240, 0);
    KSSTREAM_HEADER read{};
    read.Size = sizeof read;
    read.Data = recorded.data();
    // DataUsed stays 0 here, since for a read it is an output that the framework fills in at
    // completion.
    read.FrameExtent = ULONG(recorded.size());
    Reply result{};
    {
        sim::ProcessScope scope(process_);
        // Built by hand instead of through UserControl, because the recording has to advance
        // between sending the request and collecting its result. Until then nothing has been
        // recorded and the request must be pending.
        Request request(capture, IOCTL_KS_READ_STREAM, nullptr, 0, &read, sizeof read, UserMode);
        EXPECT_FALSE(request.Completed());
        // The stream recorded 240 bytes; the service moves them.
        stream_->position = 240;
        miniport_.Notify(stream_);
        result = request.Result();
    }
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(read.DataUsed, recorded.size()) << "the recorded count goes back to the client's header";
    EXPECT_EQ(read.Data, recorded.data());
    // The pattern restarts inside the recording: byte 198 is 198 and byte 199 is 0 again.
    for (size_t i = 0; i < recorded.size(); ++i) ASSERT_EQ(recorded[i], UCHAR(i % 199)) << "byte " << i;
}

TEST_F(UserRequests, HostileStreamBuffersEndInAnErrorAndNothingIsQueued) {
    PFILE_OBJECT render = OpenRenderOrCapture(0);
    ASSERT_NE(render, nullptr);
    KSSTATE run = KSSTATE_RUN;
    const KSPROPERTY set{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    // The stream runs, so a write that was wrongly accepted would reach the cyclic buffer, which
    // the silence check at the end depends on.
    ASSERT_EQ(UserControl(render, IOCTL_KS_PROPERTY, &set, sizeof set, &run, sizeof run).status, STATUS_SUCCESS);
    std::vector<UCHAR> frames(64, 0x11);
    void* kernel = ExAllocatePoolWithTag(NonPagedPool, 64, sim::Tag("Test"));
    void* unmapped = UnmappedPage();
    ASSERT_NE(unmapped, nullptr);
    // The defaults describe a valid 64-byte write; a row overrides the argument it wants to spoil.
    auto header = [&](void* data, ULONG size = sizeof(KSSTREAM_HEADER), ULONG used = 64) {
        KSSTREAM_HEADER h{};
        h.Size = size;
        h.Data = data;
        h.FrameExtent = 64;
        h.DataUsed = used;
        return h;
    };
    // The bytes field is the length sent, apart from the Size inside the header. The short row
    // sends 8 bytes less than a header, while "past the buffer" claims two headers and sends one.
    // In "more used than the extent", 65 bytes are claimed in an extent of 64. The null row keeps
    // a full length, so the pointer alone is wrong.
    struct Case {
        const char* label;
        KSSTREAM_HEADER header;
        ULONG bytes;
        bool null_headers;
        NTSTATUS expected;
    } cases[] = {
        {"null headers", header(frames.data()), sizeof(KSSTREAM_HEADER), true, STATUS_ACCESS_VIOLATION},
        {"short headers", header(frames.data()), sizeof(KSSTREAM_HEADER) - 8, false, STATUS_INVALID_BUFFER_SIZE},
        {"header size too small", header(frames.data(), 16), sizeof(KSSTREAM_HEADER), false,
         STATUS_INVALID_BUFFER_SIZE},
        {"header size past the buffer", header(frames.data(), 2 * sizeof(KSSTREAM_HEADER)), sizeof(KSSTREAM_HEADER),
         false, STATUS_INVALID_BUFFER_SIZE},
        {"more used than the extent", header(frames.data(), sizeof(KSSTREAM_HEADER), 65), sizeof(KSSTREAM_HEADER),
         false, STATUS_INVALID_BUFFER_SIZE},
        {"null data", header(nullptr), sizeof(KSSTREAM_HEADER), false, STATUS_ACCESS_VIOLATION},
        {"kernel data", header(kernel), sizeof(KSSTREAM_HEADER), false, STATUS_ACCESS_VIOLATION},
        {"unmapped data", header(unmapped), sizeof(KSSTREAM_HEADER), false, STATUS_ACCESS_VIOLATION},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Reply reply =
            UserControl(render, IOCTL_KS_WRITE_STREAM, nullptr, 0, c.null_headers ? nullptr : &c.header, c.bytes);
        EXPECT_EQ(reply.status, c.expected);
    }
    // Checked over the whole buffer after all rows, so a refused write that copied even part of
    // its data would be noticed.
    for (ULONG i = 0; i < kBufferBytes; ++i) ASSERT_EQ(stream_->Buffer()[i], kSilence) << "byte " << i;
    ExFreePoolWithTag(kernel, sim::Tag("Test"));
}

}  // namespace
}  // namespace pctest
