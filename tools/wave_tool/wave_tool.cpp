// The wave program (wave_tool.h).
#include "wave_tool.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "control/audio_client.h"
#include "mmsystem.h"
#include "windows.h"

namespace wavetool {
namespace {

// A unit of 0x80 or above becomes one '?', so a character outside the basic plane, stored as a
// surrogate pair, gives two. The result is plain ASCII for printf.
std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
    return out;
}

// The attribute has the compiler check the arguments against the format string, as it does for
// printf.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // vsnprintf ends the text within this buffer, so a message, including any path put into it, is
    // cut after 511 characters.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// unique_ptr calls this only for a non-null handle, so a failed sf_open needs no close.
struct FileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using WavFile = std::unique_ptr<SNDFILE, FileCloser>;

// What the wave-out callback saw: headers handed back done.
struct Returned {
    // Guards done, which the callback raises while PlayFile's loop reads it.
    std::mutex lock;
    // A running total since the open, not a count per wake, so several headers that finish before
    // the loop wakes are all seen.
    size_t done = 0;
    HANDLE event = nullptr;  // set at every WOM_DONE
};

// The instance value is the address of the Returned on PlayFile's stack, so the device must be
// closed before that function returns. Open and close messages also arrive here and are passed
// over.
void CALLBACK OnWaveOut(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
    if (message != WOM_DONE) return;
    auto* returned = reinterpret_cast<Returned*>(instance);
    {
        // The count goes up before the event is set, so a thread woken by the event finds this
        // header already counted.
        std::lock_guard guard(returned->lock);
        ++returned->done;
    }
    SetEvent(returned->event);
}

// A header's frames must come back within this; a device that stops taking
// them ends the play instead of hanging the program.
constexpr DWORD kHeaderTimeoutMs = 10000;
// Headers in flight at once, each of 100 ms.
constexpr size_t kHeadersInFlight = 4;
// Silence after the file: longer than the pin's cyclic buffer (60 ms), so
// the file's last frame has played when the silence has been taken.
constexpr uint32_t kTailMs = 150;
// With 4-byte samples, 128 channels make a block of 512 bytes, which fits the format's 16-bit
// field; at 768000 Hz that is 393216000 bytes a second, which fits its 32-bit one.
constexpr int kMaxChannels = 128;
constexpr int kMaxRate = 768000;
// Compared after dividing it by the block size, so no product of frames and bytes can overflow.
constexpr uint64_t kMaxPlayBytes = uint64_t(1) << 30;

}  // namespace

// The numbers printed are those the other commands take: a wave-out number for playing, a capture
// number for recording. Render filters are numbered separately from the wave-out devices.
std::vector<std::string> ListDevices() {
    std::vector<std::string> lines;
    const UINT devices = waveOutGetNumDevs();
    for (UINT d = 0; d < devices; ++d) {
        WAVEOUTCAPSW caps{};
        // A device that does not answer is left out, but the ones after it keep their own numbers.
        if (waveOutGetDevCapsW(d, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
        lines.push_back(Format("wave-out %u: %s (%u channels)", d, Narrow(caps.szPname).c_str(), caps.wChannels));
    }
    const struct {
        const char* kind;
        const GUID* category;
    } kinds[] = {{"render", &KSCATEGORY_RENDER}, {"capture", &KSCATEGORY_CAPTURE}};
    for (const auto& kind : kinds) {
        const std::vector<sim::audio::WaveFilter> filters = sim::audio::FindWaveFilters(*kind.category);
        for (size_t f = 0; f < filters.size(); ++f)
            lines.push_back(Format("%s %zu: %s", kind.kind, f, Narrow(filters[f].friendly_name).c_str()));
    }
    return lines;
}

// Decodes the whole file into memory, cuts it into headers and keeps a few of them queued until
// each has come back. The text in `played` is set only on success.
std::string PlayFile(const std::string& path, uint32_t device, std::string* played) {
    SF_INFO info{};
    WavFile file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) return "cannot read " + path + ": " + sf_strerror(nullptr);
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV ||
        (subtype != SF_FORMAT_PCM_16 && subtype != SF_FORMAT_PCM_24 && subtype != SF_FORMAT_PCM_32))
        return path + " is not a WAV file of 16-, 24- or 32-bit PCM samples";
    // Limits that keep the wave format's fields in range.
    if (info.channels < 1 || info.channels > kMaxChannels || info.samplerate < 1 || info.samplerate > kMaxRate)
        return Format("%s: %d channels at %d Hz is no format of a wave device", path.c_str(), info.channels,
                      info.samplerate);
    if (info.frames <= 0) return path + " holds no frames";
    // A 24-bit file is opened as 32-bit: with 2 channels a block is 2 * 32 / 8 = 8 bytes.
    const USHORT bits = subtype == SF_FORMAT_PCM_16 ? 16 : 32;
    const USHORT channels = USHORT(info.channels);
    const USHORT block = USHORT(channels * bits / 8);
    // The file is played from memory, whole.
    if (uint64_t(info.frames) > kMaxPlayBytes / block) return path + " is too long to play";
    const ULONG rate = ULONG(info.samplerate);
    const size_t frames = size_t(info.frames);

    // The whole file, then the silence; libsndfile gives every sample
    // left-aligned in the container asked for.
    const size_t tail = size_t(rate) * kTailMs / 1000;
    // Zero is silence in signed PCM, so the tail needs no further writing; the read below fills
    // only the front. At 48000 Hz the tail is 48000 * 150 / 1000 = 7200 frames.
    std::vector<char> data((frames + tail) * block, 0);
    // The readf calls count frames, not single samples, and the element type has to match the
    // container chosen above.
    const sf_count_t read = bits == 16
                                ? sf_readf_short(file.get(), reinterpret_cast<short*>(data.data()), sf_count_t(frames))
                                : sf_readf_int(file.get(), reinterpret_cast<int*>(data.data()), sf_count_t(frames));
    if (read != sf_count_t(frames)) return "cannot read the frames of " + path + ": " + sf_strerror(file.get());

    Returned returned;
    // Auto-reset and unset at first: each successful wait consumes the signal, and signals that
    // arrive before a wait merge into one.
    returned.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!returned.event) return "CreateEvent failed";
    // The fourth field is bytes per second, 48000 * 8 = 384000 for 32-bit stereo at 48000 Hz.
    const WAVEFORMATEX format{WAVE_FORMAT_PCM, channels, rate, rate * block, block, bits, 0};
    HWAVEOUT wave = nullptr;
    MMRESULT result = waveOutOpen(&wave, device, &format, reinterpret_cast<DWORD_PTR>(&OnWaveOut),
                                  reinterpret_cast<DWORD_PTR>(&returned), CALLBACK_FUNCTION);
    if (result != MMSYSERR_NOERROR) {
        CloseHandle(returned.event);
        return Format("waveOutOpen of device %u with %u channels, %lu Hz, %u-bit: error %u", device, channels,
                      static_cast<unsigned long>(rate), bits, result);
    }

    // 4800 frames at 48000 Hz. The minimum of one frame keeps the size above zero for rates below
    // 10 Hz, as it is a divisor on the next line.
    const size_t per_header = std::max<size_t>(rate / 10, 1) * block;
    // Rounded up, so a shorter last header takes the rest. One second of 32-bit stereo at 48000 Hz
    // is 441600 bytes with the tail: 11 headers of 38400 bytes and one of 19200. The vector must
    // not be resized once writing starts, because the device holds pointers to its elements.
    std::vector<WAVEHDR> headers((data.size() + per_header - 1) / per_header);
    for (size_t h = 0; h < headers.size(); ++h) {
        headers[h] = {};
        headers[h].lpData = data.data() + h * per_header;
        headers[h].dwBufferLength = DWORD(std::min(per_header, data.size() - h * per_header));
    }
    std::string error;
    size_t written = 0, done = 0;
    while (error.empty() && done < headers.size()) {
        // Tops the queue up to four. After the first four are written, one return makes done 1 and
        // lets the fifth go out, so the device has audio waiting while this thread sleeps.
        while (error.empty() && written < headers.size() && written - done < kHeadersInFlight) {
            WAVEHDR& header = headers[written];
            result = waveOutPrepareHeader(wave, &header, sizeof header);
            if (result == MMSYSERR_NOERROR) result = waveOutWrite(wave, &header, sizeof header);
            if (result != MMSYSERR_NOERROR)
                error = Format("waveOutWrite of header %zu: error %u", written, result);
            else
                ++written;
        }
        if (!error.empty()) break;
        // One wake can stand for several returned headers, or for none that is new if the count
        // was read before its signal came; the loop then simply waits again. The timeout runs
        // afresh for each wait, not for the whole play.
        if (WaitForSingleObject(returned.event, kHeaderTimeoutMs) != WAIT_OBJECT_0) {
            error = Format("the device took no header for %lu ms", static_cast<unsigned long>(kHeaderTimeoutMs));
            break;
        }
        // Held only to the end of this pass, so the callback is not blocked while this thread
        // writes or waits.
        std::lock_guard guard(returned.lock);
        done = returned.done;
    }
    // The reset hands back any header still queued and waits until the
    // last WOM_DONE has returned, which the close asks for.
    waveOutReset(wave);
    // Headers can be unprepared only once the device has given them back, hence after the reset;
    // the close in turn fails while buffers are still queued.
    for (size_t h = 0; h < written; ++h) waveOutUnprepareHeader(wave, &headers[h], sizeof headers[h]);
    result = waveOutClose(wave);
    // An earlier error is kept, since it is the cause worth reporting.
    if (error.empty() && result != MMSYSERR_NOERROR) error = Format("waveOutClose: error %u", result);
    CloseHandle(returned.event);
    // Reports the file's own frames and bit depth, without the added silence or the wider
    // container.
    if (error.empty() && played) {
        WAVEOUTCAPSW caps{};
        waveOutGetDevCapsW(device, &caps, sizeof caps);
        *played = Format("%zu frames of %u channels at %lu Hz, %d-bit, to wave-out %u (%s)", frames, channels,
                         static_cast<unsigned long>(rate),
                         subtype == SF_FORMAT_PCM_16   ? 16
                         : subtype == SF_FORMAT_PCM_24 ? 24
                                                       : 32,
                         device, Narrow(caps.szPname).c_str());
    }
    return error;
}

// Captures everything into memory and creates the file only after the pin has stopped, so a failed
// capture leaves an existing file at the path untouched.
std::string RecordFile(const std::string& path, const RecordOptions& options, std::string* recorded) {
    // Written as a negated comparison so that a length that is not a number is refused too.
    if ((options.bits != 16 && options.bits != 24) || options.channels < 1 ||
        options.channels > uint32_t(kMaxChannels) || options.rate_hz == 0 || options.rate_hz > uint32_t(kMaxRate) ||
        !(options.seconds > 0))
        return "bad recording format";
    // The same search as in ListDevices, so the index matches the number listed there.
    const std::vector<sim::audio::WaveFilter> filters = sim::audio::FindWaveFilters(KSCATEGORY_CAPTURE);
    if (options.device >= filters.size()) return Format("no capture device %u", options.device);
    const USHORT container = options.bits == 16 ? 16 : 32;
    const USHORT channels = USHORT(options.channels);
    const USHORT block = USHORT(channels * container / 8);
    const WAVEFORMATEX format{WAVE_FORMAT_PCM, channels, options.rate_hz, options.rate_hz * block, block, container, 0};
    std::unique_ptr<sim::audio::WaveStream> stream;
    ULONG error = sim::audio::WaveStream::Open(filters[options.device].path, true, format, &stream);
    if (error != ERROR_SUCCESS)
        return Format("capture device %u takes no %u channels at %u Hz, %u-bit: error %lu", options.device, channels,
                      options.rate_hz, options.bits, static_cast<unsigned long>(error));
    error = stream->SetState(KSSTATE_RUN);
    if (error != ERROR_SUCCESS)
        return Format("the capture pin does not run: error %lu", static_cast<unsigned long>(error));

    // Read in requests of 10 ms until the length is recorded.
    const size_t frames = size_t(options.seconds * options.rate_hz);
    std::vector<char> data(frames * block);
    // 480 frames at 48000 Hz, or 3840 bytes of 32-bit stereo; at least one frame for rates below
    // 100 Hz.
    const size_t per_request = std::max<size_t>(options.rate_hz / 100, 1) * block;
    size_t filled = 0;
    while (error == ERROR_SUCCESS && filled < data.size()) {
        KSSTREAM_HEADER header{};
        ULONG done = 0;
        // The last request is cut to the space left in the buffer. The position moves by the bytes
        // reported in done, so a request that is only partly filled leaves no gap.
        error = stream->Transfer(data.data() + filled, ULONG(std::min(per_request, data.size() - filled)), &header,
                                 nullptr, &done);
        filled += done;
    }
    stream->SetState(KSSTATE_STOP);
    stream.reset();
    if (error != ERROR_SUCCESS) return Format("reading the capture pin: error %lu", static_cast<unsigned long>(error));

    SF_INFO info{};
    info.samplerate = int(options.rate_hz);
    info.channels = channels;
    // The file's depth is the one asked for, not the container's: libsndfile takes 32-bit integers
    // and stores their upper 24 bits.
    info.format = SF_FORMAT_WAV | (options.bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
    WavFile file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file) return "cannot create " + path + ": " + sf_strerror(nullptr);
    const sf_count_t written =
        options.bits == 16
            ? sf_writef_short(file.get(), reinterpret_cast<const short*>(data.data()), sf_count_t(frames))
            : sf_writef_int(file.get(), reinterpret_cast<const int*>(data.data()), sf_count_t(frames));
    if (written != sf_count_t(frames)) return "cannot write " + path + ": " + sf_strerror(file.get());
    // Released from the pointer so that it is closed once and the result can be seen; closing
    // finishes the file, and a failure there must not count as a recording.
    if (sf_close(file.release()) != 0) return "cannot write " + path;
    if (recorded)
        *recorded = Format("%zu frames of %u channels at %u Hz, %u-bit, from capture %u (%s)", frames, channels,
                           options.rate_hz, options.bits, options.device,
                           Narrow(filters[options.device].friendly_name).c_str());
    return "";
}

int WaveMain(int argc, char** argv) {
    // Returns the exit code for bad arguments, so callers can return its result directly.
    auto usage = [](const std::string& why) {
        std::fprintf(stderr,
                     "wavetool: %s\nusage: wavetool.exe list\n       wavetool.exe play FILE [--device N]\n"
                     "       wavetool.exe record FILE [--device N] [--seconds S] [--rate HZ] [--bits 16|24] "
                     "[--channels N]\n",
                     why.c_str());
        return 2;
    };
    if (argc < 2) return usage("no command");
    const std::string command = argv[1];
    if (command == "list") {
        if (argc != 2) return usage("list takes no arguments");
        const std::vector<std::string> lines = ListDevices();
        for (const std::string& line : lines) std::printf("%s\n", line.c_str());
        if (lines.empty()) std::printf("no wave devices\n");
        return 0;
    }
    if ((command != "play" && command != "record") || argc < 3) return usage("unknown command or no file");
    const std::string path = argv[2];
    RecordOptions options;
    // Options come as a name and a value, so each pass takes two arguments. A repeated option
    // overrides the earlier one.
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage("missing value: " + arg);
        char* end = nullptr;
        const double value = std::strtod(argv[++i], &end);
        // The whole text must be a number: "48k" stops at the k and is refused. "nan" gets past
        // this test but fails every range below, ending as a bad argument.
        if (!end || *end || value < 0) return usage("bad value: " + arg + " " + argv[i]);
        // The range checks come before the casts to unsigned, which keeps each value
        // representable. Playing accepts only the device option.
        if (arg == "--device" && value < 1024)
            options.device = uint32_t(value);
        else if (command == "record" && arg == "--seconds" && value > 0 && value <= 3600)
            options.seconds = value;
        else if (command == "record" && arg == "--rate" && value >= 1 && value <= 768000)
            options.rate_hz = uint32_t(value);
        else if (command == "record" && arg == "--bits" && (value == 16 || value == 24))
            options.bits = uint32_t(value);
        else if (command == "record" && arg == "--channels" && value >= 1 && value <= 128)
            options.channels = uint32_t(value);
        else
            return usage("bad argument: " + arg + " " + argv[i]);
    }
    std::string done;
    const std::string error =
        command == "play" ? PlayFile(path, options.device, &done) : RecordFile(path, options, &done);
    if (!error.empty()) {
        std::fprintf(stderr, "wavetool: %s\n", error.c_str());
        return 1;
    }
    std::printf("wavetool: %s %s: %s\n", command == "play" ? "played" : "recorded", path.c_str(), done.c_str());
    return 0;
}

}  // namespace wavetool
