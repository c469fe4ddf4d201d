// The audio engine and the wave-out API over it, from a user process: the
// test miniport's filter is registered on a device of the PCI bus with the
// audio, render and capture interfaces (and their friendly names), as an
// adapter driver registers its wave subdevices.
#include <condition_variable>
#include <mutex>

#include "control/audio_client.h"
#include "control/pnp.h"
#include "control/process.h"
#include "mmsystem.h"
#include "wavecyclic_fixture.h"
#include "windows.h"
#include "winternl.h"

namespace pctest {
namespace {

// The three names differ, so a name read from the wrong category's interface shows up in a
// comparison.
constexpr char16_t kFilterName[] = u"Test Wave";
constexpr char16_t kRenderName[] = u"Test Wave Out";
constexpr char16_t kCaptureName[] = u"Test Wave In";

// WOM_ messages as the callback saw them.
struct Messages {
    // The callback and the test may run on different threads, so both take this lock around the
    // list.
    std::mutex lock;
    std::vector<std::pair<UINT, LPWAVEHDR>> seen;
    // Empties the list as it returns it, so the next comparison sees only the messages that came
    // after.
    std::vector<std::pair<UINT, LPWAVEHDR>> Take() {
        std::lock_guard guard(lock);
        return std::exchange(seen, {});
    }
    // Leaves the messages in place, so a test can poll it and still compare the whole list later.
    size_t Count(UINT message) {
        std::lock_guard guard(lock);
        return size_t(std::count_if(seen.begin(), seen.end(), [&](const auto& m) { return m.first == message; }));
    }
};

// The instance is the address of the Messages given to waveOutOpen, which must therefore live
// until the device is closed. The header is null for the open and close messages.
void CALLBACK WaveCallback(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR header, DWORD_PTR) {
    auto* messages = reinterpret_cast<Messages*>(instance);
    std::lock_guard guard(messages->lock);
    messages->seen.emplace_back(message, reinterpret_cast<LPWAVEHDR>(header));
}

// Derives the block and byte rate from the rest: 2 channels of 16 bits make 4 bytes a frame, and
// 48000 frames a second make 192000 bytes.
WAVEFORMATEX Pcm(USHORT channels, ULONG rate, USHORT bits) {
    const USHORT block = USHORT(channels * bits / 8);
    return {WAVE_FORMAT_PCM, channels, rate, rate * block, block, bits, 0};
}

// Adds a user process to the wave fixture and runs the case inside it, so the handles a case opens
// belong to that process and are closed when it ends.
class AudioClient : public WaveCyclicTest {
protected:
    void SetUp() override {
        // The framework registered and enabled the filter's interfaces; the
        // adapter driver gives them their friendly names.
        WaveCyclicTest::SetUp();
        RegisterInterface(KSCATEGORY_AUDIO, kFilterName);
        RegisterInterface(KSCATEGORY_RENDER, kRenderName);
        RegisterInterface(KSCATEGORY_CAPTURE, kCaptureName);
        // Drops what the set-up logged, so a case reads only the entries it caused.
        miniport_.log.clear();
        process_ = sim::CreateProcess("player.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
    }
    void TearDown() override {
        // The process's handles close the pins and the filter.
        scope_.reset();
        // Null when a case has already ended the process itself.
        if (process_) sim::EndProcess(process_);
        // The caller of IoRegisterDeviceInterface owns the link's buffer. It is freed before the
        // base class tears down, as the pool is checked at the end.
        for (UNICODE_STRING& link : links_) RtlFreeUnicodeString(&link);
        WaveCyclicTest::TearDown();
    }
    // Registering the same device, category and reference string again gives back the link of the
    // interface that exists, so this names the framework's interface and adds no second one. The
    // name goes into the interface's own registry key.
    void RegisterInterface(const GUID& category, const char16_t* friendly_name) {
        UNICODE_STRING reference, link{};
        RtlInitUnicodeString(&reference, u"Wave");
        ASSERT_EQ(IoRegisterDeviceInterface(pdo_, &category, &reference, &link), STATUS_SUCCESS);
        HANDLE key = nullptr;
        ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
        UNICODE_STRING value;
        RtlInitUnicodeString(&value, u"FriendlyName");
        const std::u16string name = friendly_name;
        // The length is in bytes and counts the terminator: "Test Wave" has 9 characters and takes
        // 20 bytes.
        EXPECT_EQ(ZwSetValueKey(key, &value, 0, REG_SZ, const_cast<char16_t*>(name.c_str()),
                                ULONG((name.size() + 1) * sizeof(char16_t))),
                  STATUS_SUCCESS);
        ZwClose(key);
        // Copies the structure but not its buffer, so the list now owns it and TearDown frees it.
        links_.push_back(link);
    }
    // The stream has moved to `position`; its interrupt asks for service.
    void MoveTo(TestStream* stream, ULONG position) {
        // Written before the interrupt is raised, so the service it asks for finds the new
        // position.
        stream->position = position;
        miniport_.Notify(stream);
    }
    // Reads straight on without wrapping, so from + count must stay within the buffer; data that
    // wraps is read in two pieces.
    std::vector<UCHAR> Cyclic(TestStream* stream, ULONG from, ULONG count) {
        return std::vector<UCHAR>(stream->Buffer() + from, stream->Buffer() + from + count);
    }

    std::vector<UNICODE_STRING> links_;
    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::ProcessScope> scope_;
};

// The count is in bytes. Each byte is 3 more than the one before, modulo 256, so seed 1 gives 1,
// 4, 7. Neighbours differ, and two seeds differ at every index, so a shifted or swapped copy is
// noticed.
std::vector<UCHAR> Frames(size_t count, UCHAR seed) {
    std::vector<UCHAR> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = UCHAR(seed + i * 3);
    return bytes;
}

TEST_F(AudioClient, FindsTheFilterByEachCategoryWithItsFriendlyName) {
    struct Case {
        const char* label;
        const GUID* category;
        const char16_t* name;
    } cases[] = {
        {"audio", &KSCATEGORY_AUDIO, kFilterName},
        {"render", &KSCATEGORY_RENDER, kRenderName},
        {"capture", &KSCATEGORY_CAPTURE, kCaptureName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Exactly one filter is expected for each category, which also shows that naming the
        // interface did not register another.
        const auto filters = sim::audio::FindWaveFilters(*c.category);
        ASSERT_EQ(filters.size(), 1u);
        EXPECT_EQ(filters[0].friendly_name, c.name);
        EXPECT_TRUE(filters[0].path.starts_with(u"\\\\?\\")) << "a user-mode path";
        // The path ends with the reference string the interface was registered under.
        EXPECT_TRUE(filters[0].path.ends_with(u"\\Wave"));
    }
}

TEST_F(AudioClient, ARenderPinTakesTheIntersectedFormatAndPlaysTheFramesInOrder) {
    const auto filter = sim::audio::FindWaveFilters(KSCATEGORY_RENDER).at(0);
    std::unique_ptr<sim::audio::WaveStream> stream;
    // A format no range of the render pin holds is refused.
    EXPECT_EQ(sim::audio::WaveStream::Open(filter.path, false, Pcm(2, 192000, 16), &stream),
              ULONG(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(sim::audio::WaveStream::Open(filter.path, false, Pcm(8, 48000, 16), &stream), ULONG(ERROR_NOT_SUPPORTED));
    ASSERT_EQ(sim::audio::WaveStream::Open(filter.path, false, Pcm(2, 48000, 16), &stream), ULONG(ERROR_SUCCESS));
    ASSERT_EQ(miniport_.streams.size(), 1u);
    TestStream* pin = miniport_.streams.back();
    // The size is 64 bytes of KSDATAFORMAT and 18 of WAVEFORMATEX, 82 together.
    EXPECT_EQ(miniport_.log.back(), "new stream pin 0 render format 82") << "KSDATAFORMAT and WAVEFORMATEX";
    const USHORT block = stream->Format().nBlockAlign;
    EXPECT_EQ(block, 4);

    KSSTATE state{};
    // The states are taken one step at a time, and each is read back from the pin before the next
    // is set.
    for (KSSTATE target : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
        ASSERT_EQ(stream->SetState(target), ULONG(ERROR_SUCCESS));
        ASSERT_EQ(stream->GetState(&state), ULONG(ERROR_SUCCESS));
        EXPECT_EQ(state, target);
    }
    const std::vector<UCHAR> first = Frames(600, 1), second = Frames(600, 101);
    KSSTREAM_HEADER header{};
    ULONG done = 0;
    // With no OVERLAPPED the call returns only when the transfer is done. It can finish at once:
    // the 600 bytes fit the empty buffer of 1000.
    ASSERT_EQ(stream->Transfer(const_cast<UCHAR*>(first.data()), 600, &header, nullptr, &done), ULONG(ERROR_SUCCESS));
    EXPECT_EQ(done, 600u);
    EXPECT_EQ(Cyclic(pin, 0, 600), first);
    // The second goes where the first ends, around the end of the buffer
    // once the stream has played past its start.
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    KSSTREAM_HEADER pending{};
    EXPECT_EQ(stream->Transfer(const_cast<UCHAR*>(second.data()), 600, &pending, &overlapped, nullptr),
              ULONG(ERROR_IO_PENDING));
    // After the first 600 bytes there is room for 400 more. The other 200 have to wait, which is
    // why the transfer is pending.
    EXPECT_EQ(Cyclic(pin, 600, 400), std::vector<UCHAR>(second.begin(), second.begin() + 400));
    // Playing up to 300 frees the bytes from 0 to 299. The remaining 200 go to the start of the
    // buffer and the request completes.
    MoveTo(pin, 300);
    DWORD bytes = 0;
    // The last argument waits for the completion, so the buffer may be compared right after.
    EXPECT_TRUE(GetOverlappedResult(stream->Pin(), &overlapped, &bytes, TRUE));
    EXPECT_EQ(Cyclic(pin, 0, 200), std::vector<UCHAR>(second.begin() + 400, second.end()));
    CloseHandle(overlapped.hEvent);
    KSAUDIO_POSITION position{};
    ASSERT_EQ(stream->GetPosition(&position), ULONG(ERROR_SUCCESS));
    // Both offsets count bytes of the stream, not places in the buffer: 300 have been played and
    // 600 + 600 = 1200 written, though the last byte written lies at 199.
    EXPECT_EQ(position.PlayOffset, 300u);
    EXPECT_EQ(position.WriteOffset, 1200u);
    stream.reset();
    EXPECT_EQ(miniport_.log.back(), "stream gone") << "closing the stream closes its pin";
}

TEST_F(AudioClient, APinCreateWithABadConnectionOrFormatFails) {
    const auto filter = sim::audio::FindWaveFilters(KSCATEGORY_RENDER).at(0);
    HANDLE handle =
        CreateFileW(filter.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // KsCreatePin is given only the connection and expects the data format directly behind it,
    // with the wave format after that. The order of these members is therefore part of the call.
    struct Create {
        KSPIN_CONNECT connect;
        KSDATAFORMAT format;
        WAVEFORMATEX wave;
    };
    // Builds a connection the render pin accepts; PinId stays 0 from the initialisation. Every row
    // starts from a fresh one and spoils a single thing, so the error belongs to that change.
    auto good = [] {
        Create create{};
        create.connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
        create.connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
        create.connect.Priority = {KSPRIORITY_NORMAL, 1};
        create.format = {
            sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX), 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
            KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
        create.wave = Pcm(2, 48000, 16);
        return create;
    };
    // The first size, 10, is below the 64 bytes of the header itself. The second, 64 + 8 = 72,
    // holds the header but only 8 of the 18 bytes of the wave format.
    struct Case {
        const char* label;
        void (*spoil)(Create&);
        HANDLE filter;
        ULONG expected;
    } cases[] = {
        {"format smaller than its header", [](Create& c) { c.format.FormatSize = 10; }, handle,
         ULONG(ERROR_INVALID_PARAMETER)},
        {"wave format cut off", [](Create& c) { c.format.FormatSize = sizeof(KSDATAFORMAT) + 8; }, handle,
         RtlNtStatusToDosError(STATUS_INVALID_BUFFER_SIZE)},
        {"no such pin", [](Create& c) { c.connect.PinId = 9; }, handle,
         RtlNtStatusToDosError(STATUS_INVALID_PARAMETER)},
        {"not a filter handle", [](Create&) {}, reinterpret_cast<HANDLE>(0x1234), ULONG(ERROR_INVALID_HANDLE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Create create = good();
        c.spoil(create);
        // Starts as something other than null, so the null checked below must have been written by
        // the failing call.
        HANDLE pin = reinterpret_cast<HANDLE>(1);
        EXPECT_EQ(KsCreatePin(c.filter, &create.connect, GENERIC_WRITE, &pin), c.expected);
        EXPECT_EQ(pin, nullptr);
    }
    EXPECT_TRUE(miniport_.streams.empty());
    // The same filter handle still takes an unspoiled connection. The render pin has one instance,
    // so a failed attempt that had kept it would make this one fail.
    Create create = good();
    HANDLE pin = nullptr;
    ASSERT_EQ(KsCreatePin(handle, &create.connect, GENERIC_WRITE, &pin), ULONG(ERROR_SUCCESS));
    EXPECT_EQ(miniport_.streams.size(), 1u);
    EXPECT_TRUE(CloseHandle(pin));
    EXPECT_TRUE(CloseHandle(handle));
}

TEST_F(AudioClient, ACapturePinReadsWhatTheCyclicBufferHolds) {
    const auto filter = sim::audio::FindWaveFilters(KSCATEGORY_CAPTURE).at(0);
    std::unique_ptr<sim::audio::WaveStream> stream;
    ASSERT_EQ(sim::audio::WaveStream::Open(filter.path, true, Pcm(2, 48000, 16), &stream), ULONG(ERROR_SUCCESS));
    TestStream* pin = miniport_.streams.back();
    EXPECT_EQ(miniport_.log.back(), "new stream pin 1 capture format 82");
    // Fills the buffer as if the device had recorded it. The pattern repeats every 241 bytes, so a
    // copy that is off by a power of two does not match.
    for (ULONG i = 0; i < kBufferBytes; ++i) pin->Buffer()[i] = UCHAR(i % 241);
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), ULONG(ERROR_SUCCESS));
    std::vector<UCHAR> recorded(400, 0);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    KSSTREAM_HEADER header{};
    // Nothing has been recorded at position 0 yet, so the read has to wait.
    ASSERT_EQ(stream->Transfer(recorded.data(), 400, &header, &overlapped, nullptr), ULONG(ERROR_IO_PENDING));
    // The device has now filled 400 bytes, as many as the read asks for, and the request
    // completes.
    MoveTo(pin, 400);
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(stream->Pin(), &overlapped, &bytes, TRUE));
    // For a read the header reports how many bytes were filled in.
    EXPECT_EQ(header.DataUsed, 400u);
    EXPECT_EQ(recorded, Cyclic(pin, 0, 400));
    CloseHandle(overlapped.hEvent);
}

TEST_F(AudioClient, AClientThatEndsWithARecordingPendingLeavesNoCaptureBehind) {
    // Handles only, no engine object: the process's end closes them.
    const auto filter = sim::audio::FindWaveFilters(KSCATEGORY_CAPTURE).at(0);
    HANDLE handle =
        CreateFileW(filter.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // Laid out like the create request above: the connection, then the data format, then the wave
    // format it announces.
    struct {
        KSPIN_CONNECT connect;
        KSDATAFORMAT format;
        WAVEFORMATEX wave;
    } create{};
    create.connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
    create.connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    // Pin 1 is the capture pin; pin 0 renders.
    create.connect.PinId = 1;
    create.format = {
        sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX), 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
        KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    create.wave = Pcm(2, 48000, 16);
    HANDLE pin = nullptr;
    ASSERT_EQ(KsCreatePin(handle, &create.connect, GENERIC_READ | GENERIC_WRITE, &pin), ULONG(ERROR_SUCCESS));
    const KSPROPERTY set{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    // The pin is set running through its state property, since there is no stream object here to
    // do it.
    KSSTATE run = KSSTATE_RUN;
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(pin, IOCTL_KS_PROPERTY, const_cast<KSPROPERTY*>(&set), sizeof set, &run, sizeof run,
                                &bytes, nullptr));
    // The buffer, the header and the OVERLAPPED are the test's own locals. They outlive the client
    // process, so the request can still be finished into them when that process ends, and the test
    // can read the result.
    std::vector<UCHAR> recorded(400);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    KSSTREAM_HEADER header{};
    header.Size = sizeof header;
    header.Data = recorded.data();
    // The room in the buffer; the bytes actually recorded would come back in DataUsed.
    header.FrameExtent = 400;
    // An overlapped request that is still under way returns FALSE, and only the last error tells
    // it from a failure.
    EXPECT_FALSE(DeviceIoControl(pin, IOCTL_KS_READ_STREAM, nullptr, 0, &header, sizeof header, &bytes, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    // The cleanup of the pin cancels the request, and the framework lets
    // its captures go (the fixture checks the pool at the end).
    scope_.reset();
    // The exchange clears process_, so TearDown does not end the process a second time.
    sim::EndProcess(std::exchange(process_, nullptr));
    EXPECT_EQ(header.DataUsed, 0u);
    // Internal holds the request's final NTSTATUS. The cast through ULONG stops the negative
    // status from being sign-extended to 64 bits, which would never compare equal.
    EXPECT_EQ(overlapped.Internal, ULONG_PTR(ULONG(STATUS_CANCELLED)));
}

TEST_F(AudioClient, WaveOutListsTheRenderDeviceWithItsName) {
    EXPECT_EQ(waveOutGetNumDevs(), 1u);
    WAVEOUTCAPSW caps{};
    ASSERT_EQ(waveOutGetDevCaps(0, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(std::u16string(caps.szPname), kRenderName);
    EXPECT_EQ(caps.wChannels, 2);
    // With one device the only valid number is 0, so 1 is the first one past the end.
    EXPECT_EQ(waveOutGetDevCaps(1, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(waveOutGetDevCaps(0, nullptr, sizeof caps), MMSYSERR_INVALPARAM);

    // Queries open nothing that stays; a format the device does not take is
    // a bad format.
    const WAVEFORMATEX good = Pcm(2, 44100, 16), bad = Pcm(2, 22050, 16);
    // A query needs no place for a handle, as it only asks whether the format would be taken.
    EXPECT_EQ(waveOutOpen(nullptr, 0, &good, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutOpen(nullptr, 0, &bad, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
    HWAVEOUT device = nullptr;
    EXPECT_EQ(waveOutOpen(&device, 1, &good, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(waveOutOpen(&device, 0, nullptr, 0, 0, CALLBACK_NULL), MMSYSERR_INVALPARAM);
    WAVEFORMATEX float_format = good;
    // Only the tag differs from the accepted format, so the refusal is due to the tag.
    float_format.wFormatTag = 3;
    EXPECT_EQ(waveOutOpen(&device, 0, &float_format, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
    // None of the refused opens has written a handle.
    EXPECT_EQ(device, nullptr);
    // The address of a local variable stands for a handle that waveOutOpen never gave out.
    EXPECT_EQ(waveOutClose(reinterpret_cast<HWAVEOUT>(&caps)), MMSYSERR_INVALHANDLE);
}

TEST_F(AudioClient, WaveOutPlaysHeadersInOrderAndHandsEachBackDone) {
    Messages messages;
    HWAVEOUT device = nullptr;
    const WAVEFORMATEX format = Pcm(2, 48000, 16);
    ASSERT_EQ(
        waveOutOpen(&device, WAVE_MAPPER, &format, DWORD_PTR(WaveCallback), DWORD_PTR(&messages), CALLBACK_FUNCTION),
        MMSYSERR_NOERROR);
    // Taken without waiting: the open message has been delivered by the time waveOutOpen returns.
    ASSERT_EQ(messages.Take(), (std::vector<std::pair<UINT, LPWAVEHDR>>{{WOM_OPEN, nullptr}}));
    TestStream* pin = miniport_.streams.back();
    HANDLE second = nullptr;
    EXPECT_EQ(waveOutOpen(reinterpret_cast<LPHWAVEOUT>(&second), 0, &format, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED)
        << "the render pin has one instance";

    // Three headers of 400 bytes make 1200, more than the 1000 the buffer holds, so the third is
    // split. The seeds differ, so each header's bytes can be told apart in the buffer.
    std::vector<UCHAR> data[3] = {Frames(400, 1), Frames(400, 51), Frames(400, 151)};
    WAVEHDR headers[3] = {};
    for (int i = 0; i < 3; ++i) {
        headers[i].lpData = reinterpret_cast<LPSTR>(data[i].data());
        headers[i].dwBufferLength = 400;
    }
    // A header must be prepared before it is written; this one is not yet, and the refused write
    // leaves it usable.
    EXPECT_EQ(waveOutWrite(device, &headers[0], sizeof(WAVEHDR)), WAVERR_UNPREPARED);
    // One byte less than the structure is refused, and the header stays unprepared for the loop
    // below.
    EXPECT_EQ(waveOutPrepareHeader(device, &headers[0], sizeof(WAVEHDR) - 1), MMSYSERR_INVALPARAM);
    for (WAVEHDR& header : headers) {
        ASSERT_EQ(waveOutPrepareHeader(device, &header, sizeof header), MMSYSERR_NOERROR);
        EXPECT_EQ(header.dwFlags, DWORD(WHDR_PREPARED));
    }
    for (WAVEHDR& header : headers) ASSERT_EQ(waveOutWrite(device, &header, sizeof header), MMSYSERR_NOERROR);
    // The buffer holds 1000 bytes: the first two headers and half of the
    // third went in, in order.
    EXPECT_EQ(Cyclic(pin, 0, 400), data[0]);
    EXPECT_EQ(Cyclic(pin, 400, 400), data[1]);
    EXPECT_EQ(Cyclic(pin, 800, 200), std::vector<UCHAR>(data[2].begin(), data[2].begin() + 200));
    // Done means that a header's bytes have all been copied to the cyclic buffer, not that they
    // were played: the stream has not moved yet. The messages come in their own time, hence the
    // polling.
    EXPECT_TRUE(test::Eventually([&] { return messages.Count(WOM_DONE) == 2; }));
    EXPECT_EQ(headers[2].dwFlags & WHDR_INQUEUE, DWORD(WHDR_INQUEUE));
    // A queued header still belongs to the device, so it can be neither unprepared nor left behind
    // by a close.
    EXPECT_EQ(waveOutUnprepareHeader(device, &headers[2], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutClose(device), WAVERR_STILLPLAYING) << "a header is still queued";
    // The stream plays past the start: the rest of the third header wraps.
    MoveTo(pin, 300);
    // The move to 300 frees the start of the buffer for the last 200 bytes, and only then is the
    // third header done.
    EXPECT_TRUE(test::Eventually([&] { return messages.Count(WOM_DONE) == 3; }));
    EXPECT_EQ(Cyclic(pin, 0, 200), std::vector<UCHAR>(data[2].begin() + 200, data[2].end()));
    EXPECT_EQ(messages.Take(), (std::vector<std::pair<UINT, LPWAVEHDR>>{
                                   {WOM_DONE, &headers[0]}, {WOM_DONE, &headers[1]}, {WOM_DONE, &headers[2]}}));
    for (WAVEHDR& header : headers) {
        // Compared as a whole, so this also shows that the queued flag is gone.
        EXPECT_EQ(header.dwFlags, DWORD(WHDR_PREPARED | WHDR_DONE));
        EXPECT_EQ(waveOutUnprepareHeader(device, &header, sizeof header), MMSYSERR_NOERROR);
        // Unpreparing takes away the prepared flag and leaves the done flag.
        EXPECT_EQ(header.dwFlags, DWORD(WHDR_DONE));
    }
    EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
    EXPECT_EQ(messages.Take(), (std::vector<std::pair<UINT, LPWAVEHDR>>{{WOM_CLOSE, nullptr}}));
    EXPECT_EQ(miniport_.log.back(), "stream gone");
}

// Resets a device with four headers of 1000 bytes written. The first alone fills the buffer, so
// the others are still waiting when the reset comes.
TEST_F(AudioClient, WaveOutResetReturnsEveryQueuedHeader) {
    HWAVEOUT device = nullptr;
    const WAVEFORMATEX format = Pcm(2, 48000, 16);
    ASSERT_EQ(waveOutOpen(&device, 0, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    TestStream* pin = miniport_.streams.back();
    // One block serves all four headers, each pointing at its own 1000 bytes. It must stay in
    // place until the headers have been returned.
    std::vector<UCHAR> data = Frames(4000, 9);
    WAVEHDR headers[4] = {};
    for (int i = 0; i < 4; ++i) {
        headers[i].lpData = reinterpret_cast<LPSTR>(data.data() + i * 1000);
        headers[i].dwBufferLength = 1000;
        ASSERT_EQ(waveOutPrepareHeader(device, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(device, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    // The refused close leaves the device open, so the reset below still has it to work on.
    EXPECT_EQ(waveOutClose(device), WAVERR_STILLPLAYING);
    ASSERT_EQ(waveOutReset(device), MMSYSERR_NOERROR);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Read without polling: the headers are back before waveOutReset returns. They stay
        // prepared, which is why the first can be written again below.
        EXPECT_EQ(headers[i].dwFlags, DWORD(WHDR_PREPARED | WHDR_DONE)) << "returned by the reset";
    }
    EXPECT_EQ(Cyclic(pin, 0, kBufferBytes), std::vector<UCHAR>(kBufferBytes, kSilence)) << "the stop silenced it";
    // Playing again after the reset starts the stream anew.
    ASSERT_EQ(waveOutWrite(device, &headers[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    // The new data starts at offset 0 again, not where the stream stood before the reset.
    EXPECT_EQ(Cyclic(pin, 0, 1000), std::vector<UCHAR>(data.begin(), data.begin() + 1000));
    EXPECT_TRUE(test::Eventually([&] { return (headers[0].dwFlags & WHDR_DONE) != 0; }));
    // The reset did not unprepare the headers, so all four are still to be released, including the
    // three not written again.
    for (WAVEHDR& header : headers) EXPECT_EQ(waveOutUnprepareHeader(device, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(device), MMSYSERR_NOERROR);
}

}  // namespace
}  // namespace pctest
