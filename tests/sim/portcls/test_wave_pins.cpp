// WaveCyclic pins: the state walked one step at a time, the client's data
// moved through the cyclic buffer at the stream's reported position, the
// audio position, and node properties and events through the miniport's
// automation tables.
#include "wavecyclic_fixture.h"

namespace pctest {
namespace {

// A byte of the client's stream at stream offset i.
UCHAR StreamByte(size_t i) { return UCHAR(i % 251); }

std::vector<UCHAR> StreamBytes(size_t from, size_t count) {
    std::vector<UCHAR> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = StreamByte(from + i);
    return bytes;
}

// One write or read request of a single buffer.
struct StreamRequest {
    StreamRequest(PFILE_OBJECT pin, ULONG code, UCHAR* data, ULONG extent, ULONG used) {
        header.Size = sizeof header;
        header.Data = data;
        header.FrameExtent = extent;
        header.DataUsed = used;
        request = std::make_unique<Request>(pin, code, nullptr, 0, &header, sizeof header);
    }
    KSSTREAM_HEADER header{};
    std::unique_ptr<Request> request;
};

class WavePins : public WaveCyclicTest {
protected:
    void SetUp() override {
        WaveCyclicTest::SetUp();
        filter_ = OpenFilter();
        ASSERT_NE(filter_, nullptr);
    }
    // A render (pin 0) or capture (pin 1) pin in 16-bit stereo at 48 kHz
    // and its stream.
    PFILE_OBJECT Open(ULONG pin) {
        PFILE_OBJECT file = OpenPin(filter_, pin, WaveFormat(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 48000, 16));
        stream_ = miniport_.streams.empty() ? nullptr : miniport_.streams.back();
        return file;
    }
    // The stream has moved to `position`; its interrupt asks for service.
    void MoveTo(ULONG position) {
        stream_->position = position;
        miniport_.Notify(stream_);
    }
    std::vector<UCHAR> Cyclic(ULONG from, ULONG count) {
        return std::vector<UCHAR>(stream_->Buffer() + from, stream_->Buffer() + from + count);
    }
    std::vector<std::string> StateLog() {
        std::vector<std::string> states;
        for (const std::string& line : miniport_.log)
            if (line.starts_with("state ")) states.push_back(line);
        miniport_.log.clear();
        return states;
    }

    PFILE_OBJECT filter_ = nullptr;
    TestStream* stream_ = nullptr;
};

TEST_F(WavePins, StateChangesReachTheStreamOneStepAtATime) {
    PFILE_OBJECT pin = Open(0);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(GetState(pin), KSSTATE_STOP);
    struct Case {
        const char* label;
        KSSTATE target;
        std::vector<std::string> steps;
    } cases[] = {
        {"stop to run", KSSTATE_RUN, {"state 1", "state 2", "state 3"}},
        {"run to run", KSSTATE_RUN, {}},
        {"run to acquire", KSSTATE_ACQUIRE, {"state 2", "state 1"}},
        {"acquire to pause", KSSTATE_PAUSE, {"state 2"}},
        {"pause to stop", KSSTATE_STOP, {"state 1", "state 0"}},
    };
    miniport_.log.clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SetState(pin, c.target).status, STATUS_SUCCESS);
        EXPECT_EQ(StateLog(), c.steps);
        EXPECT_EQ(GetState(pin), c.target);
    }
    // A step that fails ends the walk where it got to.
    stream_->fail_state = KSSTATE_PAUSE;
    EXPECT_EQ(SetState(pin, KSSTATE_RUN).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(StateLog(), (std::vector<std::string>{"state 1", "state 2"}));
    EXPECT_EQ(GetState(pin), KSSTATE_ACQUIRE);
    stream_->fail_state = ULONG(-1);

    // Closing a running pin walks it down to stop before the stream goes.
    EXPECT_EQ(SetState(pin, KSSTATE_RUN).status, STATUS_SUCCESS);
    miniport_.log.clear();
    Close(pin);
    EXPECT_EQ(miniport_.log, (std::vector<std::string>{"state 2", "state 1", "state 0", "stream gone"}));
}

TEST_F(WavePins, RenderWritesAheadOfThePlayPositionTheStreamReports) {
    PFILE_OBJECT pin = Open(0);
    ASSERT_NE(pin, nullptr);
    // Stopped, the buffer is silence and the pin takes no data.
    EXPECT_EQ(Cyclic(0, kBufferBytes), std::vector<UCHAR>(kBufferBytes, kSilence));
    std::vector<UCHAR> data = StreamBytes(0, 2500);
    {
        StreamRequest refused(pin, IOCTL_KS_WRITE_STREAM, data.data(), 2500, 2500);
        EXPECT_EQ(refused.request->Result().status, STATUS_INVALID_DEVICE_STATE);
    }
    ASSERT_EQ(SetState(pin, KSSTATE_PAUSE).status, STATUS_SUCCESS);

    // Paused: the whole buffer fills at once, the rest waits.
    StreamRequest write(pin, IOCTL_KS_WRITE_STREAM, data.data(), 2500, 2500);
    EXPECT_EQ(write.request->FirstStatus(), STATUS_PENDING);
    EXPECT_EQ(Cyclic(0, kBufferBytes), StreamBytes(0, kBufferBytes));
    ASSERT_EQ(SetState(pin, KSSTATE_RUN).status, STATUS_SUCCESS);

    // Each service refills what was played since the last, from where the
    // stream says it plays.
    struct Step {
        ULONG position;
        ULONG from, count;   // the cyclic buffer's range refilled
        size_t stream_from;  // with the stream's bytes from here
        bool completed;
    } steps[] = {
        {400, 0, 400, 1000, false},
        {900, 400, 500, 1400, false},
        // The position wrapped: the end of the buffer, then its start.
        {100, 900, 100, 1900, false},
        {100, 0, 100, 2000, false},
        {500, 100, 400, 2100, true},  // the last 400 bytes: the request completes
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("position " + std::to_string(step.position));
        MoveTo(step.position);
        EXPECT_EQ(Cyclic(step.from, step.count), StreamBytes(step.stream_from, step.count));
        EXPECT_EQ(write.request->Completed(), step.completed);
    }
    const Reply done = write.request->Result();
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(done.information, sizeof(KSSTREAM_HEADER));
    // What is not played yet is untouched: bytes 1500..1999 at 500..999.
    EXPECT_EQ(Cyclic(500, 400), StreamBytes(1500, 400));

    // The stream has played 400 + 500 + 200 + 400 bytes; all 2500 are
    // written.
    const KSPROPERTY position{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
    KSAUDIO_POSITION where{};
    ASSERT_EQ(GetProperty(pin, position, &where).status, STATUS_SUCCESS);
    EXPECT_EQ(where.PlayOffset, 1500u);
    EXPECT_EQ(where.WriteOffset, 2500u);

    // Out of data, what is played is silenced, not played again.
    MoveTo(900);
    EXPECT_EQ(Cyclic(500, 400), std::vector<UCHAR>(400, kSilence));
    ASSERT_EQ(GetProperty(pin, position, &where).status, STATUS_SUCCESS);
    EXPECT_EQ(where.PlayOffset, 1900u);
}

// A stream that reports a position further than it really plays loses the
// bytes in between: the port overwrites them before they were played.
TEST_F(WavePins, AWrongPositionOverwritesAudioNotYetPlayed) {
    PFILE_OBJECT pin = Open(0);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(SetState(pin, KSSTATE_PAUSE).status, STATUS_SUCCESS);
    std::vector<UCHAR> data = StreamBytes(0, 1600);
    StreamRequest write(pin, IOCTL_KS_WRITE_STREAM, data.data(), 1600, 1600);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN).status, STATUS_SUCCESS);
    MoveTo(600);  // the hardware has played only 200 bytes
    EXPECT_EQ(Cyclic(200, 400), StreamBytes(1200, 400));
    EXPECT_NE(Cyclic(200, 400), StreamBytes(200, 400));
}

TEST_F(WavePins, CaptureReadsUpToTheRecordPosition) {
    PFILE_OBJECT pin = Open(1);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN).status, STATUS_SUCCESS);
    // The hardware records the stream's bytes 0..999 into the buffer.
    std::memcpy(stream_->Buffer(), StreamBytes(0, kBufferBytes).data(), kBufferBytes);

    std::vector<UCHAR> first(600, 0), second(600, 0);
    StreamRequest read1(pin, IOCTL_KS_READ_STREAM, first.data(), 600, 0);
    StreamRequest read2(pin, IOCTL_KS_READ_STREAM, second.data(), 600, 0);
    EXPECT_FALSE(read1.request->Completed());

    MoveTo(250);
    EXPECT_FALSE(read1.request->Completed());
    EXPECT_EQ(read1.header.DataUsed, 250u);
    EXPECT_EQ(std::vector<UCHAR>(first.begin(), first.begin() + 250), StreamBytes(0, 250));
    EXPECT_EQ(first[250], 0);  // nothing past the record position

    MoveTo(700);
    ASSERT_TRUE(read1.request->Completed());
    EXPECT_EQ(read1.request->Result().status, STATUS_SUCCESS);
    EXPECT_EQ(read1.header.DataUsed, 600u);
    EXPECT_EQ(first, StreamBytes(0, 600));
    EXPECT_EQ(read2.header.DataUsed, 100u);

    // The position wraps: the end of the buffer, then its start (which the
    // hardware has recorded anew).
    std::memcpy(stream_->Buffer(), StreamBytes(kBufferBytes, 300).data(), 300);
    MoveTo(200);
    ASSERT_TRUE(read2.request->Completed());
    EXPECT_EQ(second, StreamBytes(600, 600));
}

TEST_F(WavePins, StopCancelsWhatWaitsAndStartsTheBufferOver) {
    PFILE_OBJECT pin = Open(0);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN).status, STATUS_SUCCESS);
    std::vector<UCHAR> data = StreamBytes(0, 3000);
    StreamRequest current(pin, IOCTL_KS_WRITE_STREAM, data.data(), 1500, 1500);
    StreamRequest queued(pin, IOCTL_KS_WRITE_STREAM, data.data() + 1500, 1500, 1500);
    MoveTo(300);
    ASSERT_EQ(SetState(pin, KSSTATE_STOP).status, STATUS_SUCCESS);
    EXPECT_EQ(current.request->Result().status, STATUS_CANCELLED);
    EXPECT_EQ(queued.request->Result().status, STATUS_CANCELLED);
    EXPECT_EQ(Cyclic(0, kBufferBytes), std::vector<UCHAR>(kBufferBytes, kSilence));

    // After the stop the stream plays from 0 again, and so does the port.
    ASSERT_EQ(SetState(pin, KSSTATE_PAUSE).status, STATUS_SUCCESS);
    StreamRequest again(pin, IOCTL_KS_WRITE_STREAM, data.data(), 100, 100);
    EXPECT_EQ(again.request->Result().status, STATUS_SUCCESS);
    EXPECT_EQ(Cyclic(0, 100), StreamBytes(0, 100));
}

TEST_F(WavePins, AFormatChangeReachesTheStreamOnlyWhenTheFrameworkTakesIt) {
    PFILE_OBJECT pin = Open(0);
    ASSERT_NE(pin, nullptr);
    miniport_.log.clear();
    const KSPROPERTY get{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_GET};
    const KSPROPERTY set{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET};
    auto current = [&] {
        std::vector<UCHAR> format(200, 0);
        const Reply reply = Control(pin, IOCTL_KS_PROPERTY, &get, sizeof get, format.data(), ULONG(format.size()));
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        format.resize(reply.information);
        return format;
    };
    const auto opened = WaveFormat(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 48000, 16);
    EXPECT_EQ(current(), opened);

    auto music = WaveFormat(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 44100, 16);
    reinterpret_cast<KSDATAFORMAT*>(music.data())->MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    auto short_wave = WaveFormat(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 44100, 16);
    reinterpret_cast<KSDATAFORMAT*>(short_wave.data())->FormatSize = 81;
    struct Case {
        const char* label;
        std::vector<UCHAR> format;
        NTSTATUS stream_answer;
        NTSTATUS status;
        bool reaches_stream;
    } cases[] = {
        {"a format one byte short", short_wave, STATUS_SUCCESS, STATUS_INVALID_BUFFER_SIZE, false},
        {"a format no range takes", music, STATUS_SUCCESS, STATUS_NO_MATCH, false},
        {"a format the stream refuses", WaveFormat(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 44100, 16),
         STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        miniport_.log.clear();
        stream_->set_format = c.stream_answer;
        EXPECT_EQ(Control(pin, IOCTL_KS_PROPERTY, &set, sizeof set, c.format.data(), ULONG(c.format.size())).status,
                  c.status);
        EXPECT_EQ(miniport_.log.size(), c.reaches_stream ? 1u : 0u);
        EXPECT_EQ(current(), opened);
    }
    stream_->set_format = STATUS_SUCCESS;
    auto changed = WaveFormat(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 44100, 24);
    EXPECT_EQ(Control(pin, IOCTL_KS_PROPERTY, &set, sizeof set, changed.data(), ULONG(changed.size())).status,
              STATUS_SUCCESS);
    EXPECT_EQ(current(), changed);
}

// The close of a pin whose stream refuses a step down still ends the
// requests the client had waiting.
TEST_F(WavePins, ClosingAPinThatCannotStopEndsItsRequests) {
    test::Watchdog watchdog(std::chrono::seconds(60));
    PFILE_OBJECT pin = Open(0);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN).status, STATUS_SUCCESS);
    std::vector<UCHAR> data = StreamBytes(0, 3000);
    StreamRequest current(pin, IOCTL_KS_WRITE_STREAM, data.data(), 1500, 1500);
    StreamRequest queued(pin, IOCTL_KS_WRITE_STREAM, data.data() + 1500, 1500, 1500);
    stream_->fail_state = KSSTATE_ACQUIRE;
    Close(pin);
    EXPECT_EQ(current.request->Result().status, STATUS_CANCELLED);
    EXPECT_EQ(queued.request->Result().status, STATUS_CANCELLED);
}

// A request with nothing to move completes at once instead of waiting for
// the stream.
TEST_F(WavePins, AnEmptyRequestCompletesAtOnce) {
    for (ULONG pin_id : {0u, 1u}) {
        SCOPED_TRACE(pin_id == 0 ? "render" : "capture");
        PFILE_OBJECT pin = Open(pin_id);
        ASSERT_NE(pin, nullptr);
        ASSERT_EQ(SetState(pin, KSSTATE_RUN).status, STATUS_SUCCESS);
        UCHAR byte = 0;
        StreamRequest empty(pin, pin_id == 0 ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, &byte, 0, 0);
        EXPECT_TRUE(empty.request->Completed());
        EXPECT_EQ(empty.request->Result().status, STATUS_SUCCESS);
        // A request the pin's direction does not take is refused.
        StreamRequest wrong(pin, pin_id == 0 ? IOCTL_KS_READ_STREAM : IOCTL_KS_WRITE_STREAM, &byte, 1, 0);
        EXPECT_EQ(wrong.request->Result().status, STATUS_INVALID_DEVICE_REQUEST);
        Close(pin);
    }
}

TEST_F(WavePins, NodePropertiesAndEventsReachTheMiniportsHandlers) {
    PFILE_OBJECT pin = Open(0);
    ASSERT_NE(pin, nullptr);
    miniport_.log.clear();
    auto channel_request = [](ULONG id, ULONG verb, ULONG node, LONG channel) {
        return KSNODEPROPERTY_AUDIO_CHANNEL{
            {{KSPROPSETID_Audio, id, verb | KSPROPERTY_TYPE_TOPOLOGY}, node, 0}, channel, 0};
    };
    LONG value = 0x10000;
    auto set = channel_request(KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 0, 1);
    EXPECT_EQ(Control(filter_, IOCTL_KS_PROPERTY, &set, sizeof set, &value, sizeof value).status, STATUS_SUCCESS);
    value = 0;
    auto get = channel_request(KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 0, -1);
    Reply reply = Control(pin, IOCTL_KS_PROPERTY, &get, sizeof get, &value, sizeof value);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, sizeof(LONG));
    EXPECT_EQ(value, 0x10000);
    const KSNODEPROPERTY cpu{
        {KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY}, 0, 0};
    ULONG resources = 99;
    EXPECT_EQ(Control(filter_, IOCTL_KS_PROPERTY, &cpu, sizeof cpu, &resources, sizeof resources).status,
              STATUS_SUCCESS);
    EXPECT_EQ(resources, KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU);
    // The handlers saw the node, the verb, the channel and their target.
    EXPECT_EQ(miniport_.log, (std::vector<std::string>{"volume node 0 verb 2 channel 1 filter",
                                                       "volume node 0 verb 1 channel -1 stream", "cpu node 0"}));

    struct Case {
        const char* label;
        KSNODEPROPERTY_AUDIO_CHANNEL request;
        ULONG input_size;
        NTSTATUS status;
    } refused[] = {
        {"a node the filter lacks", channel_request(KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 1, 0),
         sizeof(KSNODEPROPERTY_AUDIO_CHANNEL), STATUS_INVALID_DEVICE_REQUEST},
        {"a property the node lacks", channel_request(KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, 0, 0),
         sizeof(KSNODEPROPERTY_AUDIO_CHANNEL), STATUS_NOT_FOUND},
        {"a verb the item does not take", channel_request(KSPROPERTY_AUDIO_CPU_RESOURCES, KSPROPERTY_TYPE_SET, 0, 0),
         sizeof(KSNODEPROPERTY_AUDIO_CHANNEL), STATUS_INVALID_DEVICE_REQUEST},
        {"a node request without its node", channel_request(KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, 0, 0),
         sizeof(KSPROPERTY), STATUS_INVALID_BUFFER_SIZE},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.label);
        miniport_.log.clear();
        EXPECT_EQ(Control(filter_, IOCTL_KS_PROPERTY, &c.request, c.input_size, &value, sizeof value).status, c.status);
        EXPECT_TRUE(miniport_.log.empty()) << miniport_.log.front();
    }

    // A control-change event of node 0: enabled through the node's table,
    // signalled by the port's event list, disabled again.
    miniport_.log.clear();
    KEVENT signal;
    KeInitializeEvent(&signal, NotificationEvent, FALSE);
    KSEVENTDATA data{};
    data.NotificationType = KSEVENTF_EVENT_OBJECT;
    data.EventObject.Event = &signal;
    const KSE_NODE event{
        {KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY}, 0, 0};
    ASSERT_EQ(Control(filter_, IOCTL_KS_ENABLE_EVENT, &event, sizeof event, &data, sizeof data).status, STATUS_SUCCESS);
    PVOID found = nullptr;
    ASSERT_EQ(port_->QueryInterface(IID_IPortEvents, &found), STATUS_SUCCESS);
    auto* events = static_cast<PPORTEVENTS>(found);
    events->GenerateEventList(nullptr, 0, FALSE, 0, TRUE, 0);
    EXPECT_EQ(KeReadStateEvent(&signal), 1);
    KeResetEvent(&signal);
    events->GenerateEventList(nullptr, 0, FALSE, 0, TRUE, 5);  // another node's change
    EXPECT_EQ(KeReadStateEvent(&signal), 0);
    EXPECT_EQ(Control(filter_, IOCTL_KS_DISABLE_EVENT, &data, sizeof data, nullptr, 0).status, STATUS_SUCCESS);
    events->GenerateEventList(nullptr, 0, FALSE, 0, TRUE, 0);
    EXPECT_EQ(KeReadStateEvent(&signal), 0);
    EXPECT_EQ(Control(filter_, IOCTL_KS_DISABLE_EVENT, &data, sizeof data, nullptr, 0).status, STATUS_NOT_FOUND);
    events->Release();
    EXPECT_EQ(miniport_.log, (std::vector<std::string>{"event node 0 verb 1", "event node 0 verb 2"}));
}

}  // namespace
}  // namespace pctest
