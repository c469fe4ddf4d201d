/*
 * Plays a numbered test signal through an ASIO driver and judges what comes back on the inputs.
 * HostMain parses the arguments and has RunHost open the driver, set up g_stream and start
 * streaming; from then on the driver's callbacks do the work in OnSwitch, which writes channel and
 * frame numbers into the outputs and compares the inputs with them. Once the time is up, RunHost
 * moves the record out of g_stream under g_lock and turns its counts into report lines and a
 * verdict. Session undoes the set-up on early returns.
 */
#include "host.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "asio_interface.h"
#include "objbase.h"
#include "signal.h"
#include "windows.h"
#include "winreg.h"

namespace asiohost {
namespace {

constexpr char kAsioKey[] = "SOFTWARE\\ASIO";
// Capacity of the array offered to getClockSources; the loop that names the clocks is bounded by
// it too.
constexpr int32_t kMaxClockSources = 16;

// Declared apart from its definition because GCC takes the attribute on a declaration; with it the
// compiler checks each call's arguments against the format. The result is cut at 511 characters,
// the array's size less the terminator, so texts of unbounded length, such as the driver list, are
// joined as strings instead.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Looks the code up by linear search. A code outside the table gets the fallback text, and
// ErrorText prints the number beside it, so an unlisted error can still be told apart.
const char* AsioErrorName(ASIOError error) {
    struct Row {
        ASIOError error;
        const char* name;
    };
    static constexpr Row kRows[] = {
        {ASE_OK, "ASE_OK"},
        {ASE_SUCCESS, "ASE_SUCCESS"},
        {ASE_NotPresent, "ASE_NotPresent"},
        {ASE_HWMalfunction, "ASE_HWMalfunction"},
        {ASE_InvalidParameter, "ASE_InvalidParameter"},
        {ASE_InvalidMode, "ASE_InvalidMode"},
        {ASE_SPNotAdvancing, "ASE_SPNotAdvancing"},
        {ASE_NoClock, "ASE_NoClock"},
        {ASE_NoMemory, "ASE_NoMemory"},
    };
    for (const Row& row : kRows)
        if (row.error == error) return row.name;
    return "unknown ASIO error";
}

double MilliSeconds(int64_t counts, int64_t frequency) { return 1000.0 * double(counts) / double(frequency); }

// Raw counter value. The callbacks store and add up these integers, and MilliSeconds converts them
// with Frequency() when the report is written.
int64_t Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

int64_t Frequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

// Widens char by char with no code page conversion, which is enough for the ASCII text of a class
// id.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Compares without regard to case. The sizes are compared first because std::equal takes its
// length from `a` alone and would read past a shorter `b`; the casts are there because
// std::tolower is undefined for negative char values.
bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Answers an empty string when the value is missing, is not REG_SZ or does not fit in 255 bytes,
// so a driver with an incomplete entry is still listed.
std::string RegString(HKEY key, const char* value) {
    char data[256] = {};
    // One byte less than the array: registry strings may be stored without a terminator, and the
    // zeroed last byte then still ends the text. strnlen drops the terminator when there is one.
    DWORD bytes = sizeof data - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(data), &bytes) != ERROR_SUCCESS ||
        type != REG_SZ)
        return "";
    return std::string(data, strnlen(data, bytes));
}

// What the buffer switches saw. Written by the driver's callbacks (on its
// notification thread) and read by the host's thread once the stream has
// stopped; under g_lock throughout. `active` is set while a host of this
// process owns the buffers: a callback from another process, or one that
// arrives after the host let go, touches nothing.
struct Stream {
    bool active = false;
    DWORD process = 0;
    IASIO* driver = nullptr;
    int32_t channels = 0;
    int32_t buffer = 0;
    std::vector<ASIOBufferInfo> infos;  // inputs 0..N-1, then outputs 0..N-1
    std::vector<SampleFormat> input_formats, output_formats;

    // Also the fallback clock: when the driver gives no position, switch number n is taken to
    // start at frame n * buffer.
    uint64_t switches = 0;
    uint64_t missed = 0;           // halves the sample position skipped
    uint64_t position_errors = 0;  // positions that did not advance
    bool have_position = false;
    // Position of the previous switch, from which OnSwitch works out skipped halves and positions
    // that stand still.
    uint64_t last_position = 0;
    // Position at the first switch. Frames before it were not written by this host, so neither
    // FindDelay nor CheckInputs judges an input that would carry them.
    uint64_t first_output_frame = 0;

    bool have_delay = false;
    uint64_t delay = 0;  // an input frame minus the output frame it carries
    // One count per channel place. RunHost sizes both before it sets `active`, as CheckInputs
    // indexes them without a bounds check.
    std::vector<uint64_t> mismatches, checked;
    std::string first_mismatch;

    // In performance counter counts, like the interval sums below.
    int64_t last_time = 0;
    // Halves in which an input carried what its output played one ring (two
    // halves) earlier: the card played that output half again, because the
    // host wrote it after the card had begun to play it.
    uint64_t stale_halves = 0;
    int64_t interval_sum = 0, interval_max = 0;
    uint64_t intervals = 0;
    // Number of switches seen for each distinct value of the time info flags.
    std::map<uint32_t, uint64_t> flags_seen;
    uint64_t without_time_info = 0;
    // Messages from the driver. They are counted whether or not the stream is active, and they are
    // reported without affecting the verdict.
    uint64_t rate_changes = 0, reset_requests = 0, resync_requests = 0, latency_changes = 0;
};
// Not recursive, and the callbacks take it. It must therefore not be held across a call into the
// driver: a driver that calls AsioMessage from inside createBuffers, for instance, would deadlock
// the thread.
std::mutex g_lock;
Stream g_stream;

// Whether the input half carries channel k's signal throughout with one
// delay; the delay, when it does and it points at frames this host wrote.
bool FindDelay(const Stream& s, int32_t k, const void* input, uint64_t position, uint64_t* delay) {
    // Each sample gives an offset, its input frame number minus the counter it carries, and the
    // half is accepted when all offsets agree. With position 1024 and counters 512, 513, ... the
    // offset is 512 throughout, so the delay is 512.
    const SampleFormat& format = s.input_formats[size_t(k)];
    // The counter wraps at the sample format's width, so offsets are compared under the same mask.
    // With mask 0xFFFF and a delay of 16, frame 65556 carries counter 4 (65540 wrapped), and 65552
    // masked is again 16.
    const uint32_t mask = LowMask(CounterBits(format));
    uint32_t candidate = 0;
    for (int32_t i = 0; i < s.buffer; ++i) {
        const DecodedSample sample = DecodeSample(format, LoadSample(format, input, size_t(i)));
        const uint32_t offset = (uint32_t(position + uint64_t(i)) - sample.counter) & mask;
        if (sample.channel != uint32_t(k) || (i > 0 && offset != candidate)) return false;
        candidate = offset;
    }
    // Zero is not taken as a delay, which also covers an empty buffer. The second test refuses a
    // half that would have to carry frames from before the host's first output.
    if (candidate == 0 || position < s.first_output_frame + candidate) return false;
    *delay = candidate;
    return true;
}

// Works in two stages. Until a delay is known, each half is searched for one and nothing is
// counted; afterwards each sample is compared with the output frame that the delay points to. If
// no delay is ever found, `checked` stays 0 for all channels.
void CheckInputs(Stream& s, int32_t index, uint64_t position) {
    if (!s.have_delay) {
        // The first channel with a consistent signal sets the delay for all channels and for the
        // rest of the run. A channel that arrives with another delay thus shows up as mismatches,
        // or as late halves if it is exactly one ring behind.
        for (int32_t k = 0; k < s.channels && !s.have_delay; ++k)
            s.have_delay = FindDelay(s, k, s.infos[size_t(k)].buffers[index], position, &s.delay);
        if (!s.have_delay) return;
    }
    bool stale = false;
    for (int32_t k = 0; k < s.channels; ++k) {
        const SampleFormat& format = s.input_formats[size_t(k)];
        const void* input = s.infos[size_t(k)].buffers[index];
        const uint32_t mask = LowMask(CounterBits(format));
        // Frames in both halves together. With a buffer of 256 the ring is 512, so where frame
        // 1000 was due, a counter of 488 means the card repeated the previous contents of that
        // output half.
        const uint64_t ring = 2 * uint64_t(s.buffer);
        for (int32_t i = 0; i < s.buffer; ++i) {
            const uint64_t frame = position + uint64_t(i);
            // This skip also keeps the subtraction below from wrapping around zero.
            if (frame < s.first_output_frame + s.delay) continue;  // played before this host wrote
            const uint64_t played = frame - s.delay;
            const uint32_t word = LoadSample(format, input, size_t(i));
            const DecodedSample sample = DecodeSample(format, word);
            // Counted before the comparison, so the total includes good, late and wrong samples
            // alike.
            ++s.checked[size_t(k)];
            if (sample.channel == uint32_t(k) && sample.counter == (uint32_t(played) & mask)) continue;
            // What the output carried one ring earlier: a half played again
            // because this host wrote it late (timing, not a damaged signal).
            if (sample.channel == uint32_t(k) && played >= ring && sample.counter == (uint32_t(played - ring) & mask)) {
                stale = true;
                continue;
            }
            ++s.mismatches[size_t(k)];
            // One example is enough for the report, so later mismatches are counted but not
            // described.
            if (s.first_mismatch.empty()) {
                s.first_mismatch =
                    Format("channel %d input frame %llu: 0x%08X, expected 0x%08X", k,
                           static_cast<unsigned long long>(frame), word, EncodeSample(format, uint32_t(k), played));
            }
        }
    }
    // Counts the half once, however many of its samples or channels were late.
    if (stale) ++s.stale_halves;
}

// Numbers the output half from the same position as the input half of this switch. The delay found
// later therefore spans both directions and can be compared with the sum of the two latencies.
// Outputs follow the inputs in `infos`, hence the index `channels + k`.
void FillOutputs(Stream& s, int32_t index, uint64_t position) {
    for (int32_t k = 0; k < s.channels; ++k) {
        const SampleFormat& format = s.output_formats[size_t(k)];
        void* output = s.infos[size_t(s.channels + k)].buffers[index];
        for (int32_t i = 0; i < s.buffer; ++i)
            StoreSample(format, output, size_t(i), EncodeSample(format, uint32_t(k), position + uint64_t(i)));
    }
}

// One buffer switch. `time` is the driver's record, or null when it gave
// none; `position`, when `time` is null, is the driver's sample position
// if it answered one.
void OnSwitch(const ASIOTime* time, int32_t index, const uint64_t* position_asked) {
    // Taken before the lock, so that waiting for g_lock does not enter the measured interval.
    const int64_t now = Now();
    std::lock_guard guard(g_lock);
    Stream& s = g_stream;
    // Leaves before any buffer is touched when the host does not own the stream, and refuses an
    // index that does not name one of the two halves.
    if (!s.active || s.process != GetCurrentProcessId() || (index != 0 && index != 1)) return;
    // The first switch has no predecessor, so n switches give n - 1 intervals.
    if (s.switches > 0) {
        const int64_t interval = now - s.last_time;
        s.interval_sum += interval;
        s.interval_max = std::max(s.interval_max, interval);
        ++s.intervals;
    }
    s.last_time = now;

    // Without a position the switches are counted as consecutive halves.
    uint64_t position = s.switches * uint64_t(s.buffer);
    bool position_valid = false;
    if (time) {
        ++s.flags_seen[time->timeInfo.flags];
        position_valid = time->timeInfo.flags & kSamplePositionValid;
        if (position_valid) position = AsioSamplesValue(time->timeInfo.samplePosition);
    } else {
        ++s.without_time_info;
        if (position_asked) {
            position = *position_asked;
            position_valid = true;
        }
    }
    // One buffer of advance is normal. With a buffer of 256, going from 1024 to 1792 is an advance
    // of 768, three buffers, hence two missed halves. Positions that were merely counted are not
    // judged here.
    if (s.have_position && position_valid) {
        if (position <= s.last_position)
            ++s.position_errors;
        else if (position - s.last_position > uint64_t(s.buffer))
            s.missed += (position - s.last_position) / uint64_t(s.buffer) - 1;
    }
    // Must come before FillOutputs and CheckInputs, since this position marks where the host's own
    // signal begins.
    if (!s.have_position) s.first_output_frame = position;
    s.have_position = true;
    s.last_position = position;
    ++s.switches;

    // The output half is due first: the card plays it one buffer from now.
    // The input half stays as it is until then.
    FillOutputs(s, index, position);
    CheckInputs(s, index, position);
}

// The callback for drivers that deliver a time record. It hands the record back unchanged; a null
// one is counted by OnSwitch as a switch without time info.
ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
    OnSwitch(params, index, nullptr);
    return params;
}

// A driver that calls without time info: the host asks for the position.
void BufferSwitch(int32_t index, ASIOBool) {
    IASIO* driver = nullptr;
    {
        // The pointer is copied under the lock and the lock released before the driver is called,
        // because OnSwitch below takes g_lock again.
        std::lock_guard guard(g_lock);
        if (g_stream.active && g_stream.process == GetCurrentProcessId()) driver = g_stream.driver;
    }
    if (!driver) return;
    ASIOSamples samples{};
    ASIOTimeStamp stamp{};
    // When the driver has no position to give, OnSwitch gets null and falls back to counting
    // halves.
    const bool valid = driver->getSamplePosition(&samples, &stamp) == ASE_OK;
    const uint64_t position = AsioSamplesValue(samples);
    OnSwitch(nullptr, index, valid ? &position : nullptr);
}

void SampleRateDidChange(ASIOSampleRate) {
    std::lock_guard guard(g_lock);
    ++g_stream.rate_changes;
}

// Answers the driver's questions and counts its requests. Resets and resyncs are acknowledged with
// 1 but not carried out; they appear in the report. A selector added to the cases below must also
// be named under kAsioSelectorSupported, or a driver that asks first will not use it.
int32_t AsioMessage(int32_t selector, int32_t value, void*, double*) {
    std::lock_guard guard(g_lock);
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioEngineVersion || value == kAsioSupportsTimeInfo || value == kAsioResetRequest ||
                       value == kAsioResyncRequest || value == kAsioLatenciesChanged
                   ? 1
                   : 0;
    case kAsioEngineVersion: return 2;
    case kAsioSupportsTimeInfo: return 1;
    case kAsioResetRequest: ++g_stream.reset_requests; return 1;
    case kAsioResyncRequest: ++g_stream.resync_requests; return 1;
    case kAsioLatenciesChanged: ++g_stream.latency_changes; return 1;
    default: return 0;
    }
}

// Static, since the driver is given its address in createBuffers and may still call through it
// after RunHost has returned without stopping the stream.
ASIOCallbacks g_callbacks = {BufferSwitch, SampleRateDidChange, AsioMessage, BufferSwitchTimeInfo};

// The driver's lifetime in the host: what was set up is undone in reverse
// order, unless the host leaves without stopping.
class Session {
public:
    // Runs on each return from RunHost. Each step is tied to a flag or pointer that RunHost sets
    // once the matching set-up call has succeeded, so a failure halfway undoes just what was done.
    // Stopping comes first, so that the driver is told to end its switches before the buffers they
    // use are disposed of.
    ~Session() {
        if (abandoned_) return;
        if (started) driver->stop();
        {
            std::lock_guard guard(g_lock);
            g_stream.active = false;
        }
        if (buffers) driver->disposeBuffers();
        if (driver) driver->Release();
        if (com) CoUninitialize();
    }
    // Leaves the driver running: the process's end is left to clean up.
    void Abandon() {
        std::lock_guard guard(g_lock);
        g_stream.active = false;  // the host's callbacks stop touching its buffers
        abandoned_ = true;
    }

    bool com = false;
    IASIO* driver = nullptr;
    bool buffers = false;
    bool started = false;

private:
    bool abandoned_ = false;
};

std::string ErrorText(ASIOError error) { return Format("%s (%d)", AsioErrorName(error), int(error)); }

// Lists the values in ascending order, the map's order: one switch with 0x3 and a hundred with 0x7
// give "0x3 x1, 0x7 x100".
std::string FlagsText(const std::map<uint32_t, uint64_t>& flags) {
    std::string text;
    for (const auto& [value, count] : flags)
        text += (text.empty() ? "" : ", ") + Format("0x%X x%llu", value, static_cast<unsigned long long>(count));
    return text.empty() ? "none" : text;
}

// Accepts the text only if strtod consumes all of it: "48000" passes, while "48k" and an empty
// string fail. `value` is written in either case.
bool ParseNumber(const char* text, double* value) {
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return end != text && *end == 0;
}

}  // namespace

// One "key: value" line per entry, in stored order. ParseReport reads this form back, so a key
// must not contain ": " and neither part may contain a line break.
std::string Report::Text() const {
    std::string text;
    for (const auto& [key, value] : lines) text += key + ": " + value + "\n";
    return text;
}

// Splits each line at its first ": ", so a value may contain that pair itself: "error: init: no
// card" gives key "error" and value "init: no card". Lines without it are dropped, and a repeated
// key keeps its last value.
std::map<std::string, std::string> ParseReport(const std::string& text) {
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t colon = line.find(": ");
        if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 2);
        start = end + 1;
    }
    return values;
}

// Writes each option as it is read, so after a failure `options` may be partly changed. When an
// option is repeated, the last one wins.
bool ParseArguments(int argc, char** argv, Options* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quiet") {
            options->quiet = true;
            continue;
        }
        if (arg == "--no-stop") {
            options->stop = false;
            continue;
        }
        // The two switches without a value are handled above; whatever reaches this point needs
        // one. An unknown word at the end of the line therefore ends here too, which is why the
        // message names both causes.
        if (i + 1 >= argc) {
            *error = "unknown argument or missing value: " + arg;
            return false;
        }
        const char* value = argv[++i];
        double number = 0;
        const bool numeric = ParseNumber(value, &number);
        if (arg == "--driver") {
            options->driver = value;
        } else if (arg == "--report") {
            options->report_path = value;
        } else if (arg == "--channels" && std::string(value) == "all") {
            // Zero asks RunHost for as many channels as both directions offer.
            options->channels = 0;
        } else if (arg == "--channels" && numeric && number >= 1 && number <= 1024) {
            options->channels = int32_t(number);
        } else if (arg == "--first" && numeric && number >= 0 && number < 1024 && number == int32_t(number)) {
            // The range is tested before the conversion to int32_t, which is undefined for values
            // that do not fit. Fractions are refused here, whereas --channels and --buffer cut
            // them off.
            options->first_channel = int32_t(number);
        } else if (arg == "--rate" && numeric && number > 0) {
            options->rate_hz = number;
        } else if (arg == "--buffer" && numeric && number >= 1 && number <= 1 << 20) {
            options->buffer_samples = int32_t(number);
        } else if (arg == "--seconds" && numeric && number >= 0 && number <= 3600) {
            options->seconds = number;
        } else {
            *error = "bad argument: " + arg + " " + value;
            return false;
        }
    }
    return true;
}

// Collects one entry per subkey of the ASIO key. An absent key gives an empty list, and a subkey
// that cannot be opened is passed over.
std::vector<DriverEntry> ListDrivers() {
    std::vector<DriverEntry> drivers;
    HKEY asio = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAsioKey, 0, KEY_READ, &asio) != ERROR_SUCCESS) return drivers;
    for (DWORD index = 0;; ++index) {
        char name[256];
        // Set anew in each round, because RegEnumKeyExA takes the capacity in it and replaces it
        // with the length of the name, without the terminator.
        DWORD length = sizeof name;
        if (RegEnumKeyExA(asio, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY entry = nullptr;
        if (RegOpenKeyExA(asio, name, 0, KEY_READ, &entry) != ERROR_SUCCESS) continue;
        drivers.push_back({std::string(name, length), RegString(entry, "CLSID"), RegString(entry, "Description")});
        RegCloseKey(entry);
    }
    RegCloseKey(asio);
    return drivers;
}

// Takes the driver through the ASIO call order: init, capabilities, sample rate, channel info,
// createBuffers, latencies, start, stop, disposeBuffers. Findings are added to the report as they
// come, so a failed run still shows how far it got.
Report RunHost(const Options& options) {
    Report report;
    // Ends the report with the failing step and answers a copy of it, so that callers can return
    // it directly; Session then cleans up as the function is left.
    auto fail = [&report](const std::string& step, const std::string& text) {
        report.Add("error", step + ": " + text);
        report.Add("result", "failed");
        report.ok = false;
        return report;
    };

    const std::vector<DriverEntry> drivers = ListDrivers();
    std::string list;
    for (const DriverEntry& entry : drivers) list += (list.empty() ? "" : "; ") + entry.name + " " + entry.clsid;
    report.Add("drivers", list.empty() ? "none" : list);
    // Without a name the first registered driver is used. With an empty list begin() equals end(),
    // so the check below covers that case as well as an unknown name.
    auto chosen = drivers.begin();
    if (!options.driver.empty())
        chosen = std::find_if(drivers.begin(), drivers.end(),
                              [&](const DriverEntry& entry) { return SameName(entry.name, options.driver); });
    if (chosen == drivers.end())
        return fail("driver", options.driver.empty() ? "no ASIO driver is registered" : "no driver " + options.driver);
    report.Add("driver", chosen->name);
    report.Add("clsid", chosen->clsid);

    Session session;
    const HRESULT initialized = CoInitialize(nullptr);
    // FAILED rather than a comparison with S_OK: CoInitialize answers S_FALSE when COM is already
    // initialized on the thread, and that success must be balanced by CoUninitialize too.
    if (FAILED(initialized)) return fail("CoInitialize", Format("0x%08X", unsigned(initialized)));
    session.com = true;
    CLSID clsid{};
    const std::u16string clsid_text = Wide(chosen->clsid);
    if (FAILED(CLSIDFromString(clsid_text.c_str(), &clsid))) return fail("CLSIDFromString", chosen->clsid);
    PVOID object = nullptr;
    // ASIO hosts ask for the class id as the interface id.
    const HRESULT created = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &object);
    if (FAILED(created) || !object) return fail("CoCreateInstance", Format("0x%08X", unsigned(created)));
    IASIO* driver = static_cast<IASIO*>(object);
    // From here Session holds the reference that CoCreateInstance returned, so it is released even
    // if init fails.
    session.driver = driver;

    // The argument is the place for the application's window handle, and this host has no window.
    if (!driver->init(nullptr)) {
        char message[ASIOErrorMessageBytes] = {};
        driver->getErrorMessage(message);
        // Ends the text even if the driver filled the whole array. The driver, clock and channel
        // names below are treated the same way.
        message[sizeof message - 1] = 0;
        return fail("init", message);
    }
    char name[ASIODriverNameBytes] = {};
    driver->getDriverName(name);
    name[sizeof name - 1] = 0;
    report.Add("driver name", name);
    report.Add("driver version", Format("%d", int(driver->getDriverVersion())));

    ASIOError error = ASE_OK;
    int32_t inputs = 0, outputs = 0;
    if ((error = driver->getChannels(&inputs, &outputs)) != ASE_OK) return fail("getChannels", ErrorText(error));
    report.Add("channels available", Format("%d in, %d out", int(inputs), int(outputs)));
    int32_t min_size = 0, max_size = 0, preferred = 0, granularity = 0;
    if ((error = driver->getBufferSize(&min_size, &max_size, &preferred, &granularity)) != ASE_OK)
        return fail("getBufferSize", ErrorText(error));
    report.Add("buffer sizes", Format("min %d, max %d, preferred %d, granularity %d", int(min_size), int(max_size),
                                      int(preferred), int(granularity)));

    ASIOClockSource clocks[kMaxClockSources] = {};
    int32_t clock_count = kMaxClockSources;
    if ((error = driver->getClockSources(clocks, &clock_count)) != ASE_OK)
        return fail("getClockSources", ErrorText(error));
    std::string clock_names;
    // clock_count goes in as the capacity and comes back as the driver's count; the bound keeps
    // the loop inside the array if that count is larger.
    for (int32_t c = 0; c < std::min(clock_count, kMaxClockSources); ++c) {
        clocks[c].name[sizeof clocks[c].name - 1] = 0;
        clock_names += (c ? "; " : "") + std::string(clocks[c].name) + (clocks[c].isCurrentSource ? " (current)" : "");
    }
    report.Add("clock sources", clock_names.empty() ? "none" : clock_names);

    if ((error = driver->canSampleRate(options.rate_hz)) != ASE_OK)
        return fail("canSampleRate", Format("%g Hz: %s", options.rate_hz, ErrorText(error).c_str()));
    if ((error = driver->setSampleRate(options.rate_hz)) != ASE_OK)
        return fail("setSampleRate", Format("%g Hz: %s", options.rate_hz, ErrorText(error).c_str()));
    // The rate is read back, and the calculations below use the driver's answer rather than the
    // requested value.
    ASIOSampleRate rate = 0;
    if ((error = driver->getSampleRate(&rate)) != ASE_OK) return fail("getSampleRate", ErrorText(error));
    report.Add("sample rate", Format("%g", rate));
    // The rate divides in the conversions to milliseconds below.
    if (rate <= 0) return fail("getSampleRate", Format("%g Hz", rate));

    // Channels first .. first + n - 1 of each direction; the signal names a
    // channel by its place in the run.
    const int32_t first = options.first_channel;
    // With 18 inputs, 20 outputs and first channel 2, asking for all gives min(18, 20) - 2 = 16. A
    // first channel beyond the smaller direction makes n zero or negative, which the next test
    // refuses.
    const int32_t n = options.channels ? options.channels : std::min(inputs, outputs) - first;
    if (n < 1 || first + n > inputs || first + n > outputs)
        return fail("channels", Format("%d from channel %d asked, the driver has %d in and %d out",
                                       int(options.channels), int(first), int(inputs), int(outputs)));
    // Indexed by place in the run, not by the driver's channel number, to match `infos` and the
    // channel number in the signal.
    std::vector<SampleFormat> input_formats, output_formats;
    std::string input_names, output_names, types;
    for (int direction = 0; direction < 2; ++direction) {
        const bool is_input = direction == 0;
        for (int32_t k = 0; k < n; ++k) {
            ASIOChannelInfo info{};
            info.channel = first + k;
            info.isInput = is_input ? ASIOTrue : ASIOFalse;
            if ((error = driver->getChannelInfo(&info)) != ASE_OK)
                return fail("getChannelInfo", Format("%s %d: %s", is_input ? "input" : "output", int(first + k),
                                                     ErrorText(error).c_str()));
            info.name[sizeof info.name - 1] = 0;
            const SampleFormat format = FormatOf(info.type);
            if (!Playable(format))
                return fail("getChannelInfo",
                            Format("%s %d: sample type %s (%d) is not played by this host",
                                   is_input ? "input" : "output", int(first + k), format.name, int(info.type)));
            (is_input ? input_formats : output_formats).push_back(format);
            std::string& names = is_input ? input_names : output_names;
            // Names the two ends of the run; a single channel is named once.
            if (k == 0 || k == n - 1) names += (k ? " .. " : "") + std::string(info.name);
            const std::string type = format.name;
            if (types.find(type) == std::string::npos) types += (types.empty() ? "" : ", ") + type;
        }
    }
    report.Add("channels used", first ? Format("%d in, %d out, from channel %d", int(n), int(n), int(first))
                                      : Format("%d in, %d out", int(n), int(n)));
    report.Add("sample types", types);
    report.Add("input names", input_names);
    report.Add("output names", output_names);

    // Zero in the options stands for the driver's preferred size.
    const int32_t buffer = options.buffer_samples ? options.buffer_samples : preferred;
    std::vector<ASIOBufferInfo> infos(size_t(2 * n));
    for (int32_t k = 0; k < 2 * n; ++k) {
        infos[size_t(k)].isInput = k < n ? ASIOTrue : ASIOFalse;
        // For n = 2 and first = 4 the channel numbers are 4, 5, 4, 5: the two inputs, then the two
        // outputs.
        infos[size_t(k)].channelNum = first + k % n;
    }
    {
        std::lock_guard guard(g_lock);
        // The record is reset before createBuffers, so that messages the driver sends during that
        // call are counted in the new run. `active` remains false because the buffer pointers are
        // not known yet.
        g_stream = Stream{};
        g_stream.driver = driver;
        g_stream.channels = n;
        g_stream.buffer = buffer;
        g_stream.process = GetCurrentProcessId();
        g_stream.mismatches.assign(size_t(n), 0);
        g_stream.checked.assign(size_t(n), 0);
    }
    if ((error = driver->createBuffers(infos.data(), 2 * n, buffer, &g_callbacks)) != ASE_OK)
        return fail("createBuffers",
                    Format("%d channels of %d samples: %s", int(2 * n), int(buffer), ErrorText(error).c_str()));
    // Set before the pointers are checked, so that a failure there still disposes of the buffers.
    session.buffers = true;
    for (const ASIOBufferInfo& info : infos)
        if (!info.buffers[0] || !info.buffers[1]) return fail("createBuffers", "a channel without its two halves");
    report.Add("buffer size", Format("%d samples (%.3f ms)", int(buffer), 1000.0 * buffer / rate));

    int32_t input_latency = 0, output_latency = 0;
    if ((error = driver->getLatencies(&input_latency, &output_latency)) != ASE_OK)
        return fail("getLatencies", ErrorText(error));
    report.Add("latencies", Format("input %d samples (%.3f ms), output %d samples (%.3f ms)", int(input_latency),
                                   1000.0 * input_latency / rate, int(output_latency), 1000.0 * output_latency / rate));

    {
        std::lock_guard guard(g_lock);
        // Copied now because createBuffers has just filled in the buffer pointers. `active` must
        // be true before start, as the first switch may arrive before start returns.
        g_stream.infos = infos;
        g_stream.input_formats = input_formats;
        g_stream.output_formats = output_formats;
        g_stream.active = true;
    }
    if ((error = driver->start()) != ASE_OK) return fail("start", ErrorText(error));
    session.started = true;

    const int64_t frequency = Frequency();
    // The wait compares the counter with the requested time and sleeps 20 ms between looks, so the
    // stream runs somewhat longer than asked. Zero seconds skips the wait.
    const int64_t begin = Now();
    while (MilliSeconds(Now() - begin, frequency) < options.seconds * 1000.0) Sleep(20);

    if (!options.stop) {
        session.Abandon();
        report.Add("ended", "without stopping");
    } else {
        // Cleared before the call, so that Session does not stop the driver a second time if this
        // stop fails. The flags and the pointer further down are cleared ahead of their calls for
        // the same reason.
        session.started = false;
        if ((error = driver->stop()) != ASE_OK) return fail("stop", ErrorText(error));
    }

    Stream s;
    {
        // A callback may still arrive, certainly when the driver was left running. Clearing
        // `active` and taking the record under one lock means such a callback finds an idle stream
        // and cannot change the numbers being judged.
        std::lock_guard guard(g_lock);
        g_stream.active = false;
        s = std::move(g_stream);
        g_stream = Stream{};
    }
    if (options.stop) {
        session.buffers = false;
        if ((error = driver->disposeBuffers()) != ASE_OK) return fail("disposeBuffers", ErrorText(error));
        session.driver = nullptr;
        driver->Release();
        session.com = false;
        CoUninitialize();
    }
    // For example 2 seconds at 48000 Hz with 256 samples: 2 * 48000 / 256 = 375.
    const double expected_switches = options.seconds * rate / buffer;
    report.Add("seconds", Format("%g", options.seconds));
    report.Add("switches", Format("%llu", static_cast<unsigned long long>(s.switches)));
    report.Add("expected switches", Format("about %.0f", expected_switches));
    report.Add("missed switches", Format("%llu", static_cast<unsigned long long>(s.missed)));
    if (s.position_errors)
        report.Add("position not advancing", Format("%llu", static_cast<unsigned long long>(s.position_errors)));

    std::string failed_channels;
    uint64_t total_mismatches = 0;
    for (int32_t k = 0; k < n; ++k) {
        total_mismatches += s.mismatches[size_t(k)];
        // A channel on which nothing was checked fails like one with mismatches, so a short run
        // cannot pass on missing evidence.
        if (s.mismatches[size_t(k)] || !s.checked[size_t(k)])
            failed_channels += Format("%s%d (%llu of %llu)", failed_channels.empty() ? "" : ", ", int(k),
                                      static_cast<unsigned long long>(s.mismatches[size_t(k)]),
                                      static_cast<unsigned long long>(s.checked[size_t(k)]));
    }
    const bool signal_ok = s.have_delay && failed_channels.empty();
    if (!s.have_delay)
        report.Add("signal", "failed: no input brought its own output's signal back");
    else if (signal_ok)
        report.Add("signal", Format("ok (all %d channels)", int(n)));
    else
        report.Add("signal", "failed on channels " + failed_channels);
    if (!s.first_mismatch.empty()) report.Add("first mismatch", s.first_mismatch);
    if (s.stale_halves)
        report.Add("late halves", Format("%llu (an output half played again: the host wrote it after the card began "
                                         "to play it)",
                                         static_cast<unsigned long long>(s.stale_halves)));
    if (s.have_delay)
        report.Add("round trip", Format("%llu samples (%.3f ms)", static_cast<unsigned long long>(s.delay),
                                        1000.0 * double(s.delay) / rate));
    else
        report.Add("round trip", "not measured");
    // A host aligns a recording with what it played by the reported
    // latencies: their sum must be the round trip to the sample.
    const uint64_t reported = uint64_t(std::max(input_latency, 0)) + uint64_t(std::max(output_latency, 0));
    // Exact equality is required. Latencies of 300 and 340 fit a round trip of 640; with 608
    // measured, the report says 32 samples off, and the sign is negative when the latencies add up
    // to too little.
    const bool aligned = s.have_delay && s.delay == reported;
    if (!s.have_delay)
        report.Add("alignment", "not checked");
    else if (aligned)
        report.Add("alignment", Format("ok (input + output latency = round trip = %llu samples)",
                                       static_cast<unsigned long long>(reported)));
    else
        report.Add("alignment",
                   Format("failed (input + output latency %llu samples, round trip %llu samples: a "
                          "recording aligned by the latencies is %lld samples off)",
                          static_cast<unsigned long long>(reported), static_cast<unsigned long long>(s.delay),
                          static_cast<long long>(int64_t(reported) - int64_t(s.delay))));
    // A run with fewer than two switches has no interval, and the mean would divide by zero.
    if (s.intervals)
        report.Add("callback interval", Format("mean %.3f ms, max %.3f ms (buffer %.3f ms)",
                                               MilliSeconds(s.interval_sum, frequency) / double(s.intervals),
                                               MilliSeconds(s.interval_max, frequency), 1000.0 * buffer / rate));
    report.Add("time info flags", FlagsText(s.flags_seen));
    if (s.without_time_info)
        report.Add("switches without time info", Format("%llu", static_cast<unsigned long long>(s.without_time_info)));
    if (s.rate_changes || s.reset_requests || s.resync_requests || s.latency_changes)
        report.Add("driver messages", Format("rate changes %llu, reset requests %llu, resync requests %llu, "
                                             "latency changes %llu",
                                             static_cast<unsigned long long>(s.rate_changes),
                                             static_cast<unsigned long long>(s.reset_requests),
                                             static_cast<unsigned long long>(s.resync_requests),
                                             static_cast<unsigned long long>(s.latency_changes)));

    // Switches and missed halves together follow the card's clock however
    // late the host's thread runs; far fewer mean the switches stopped.
    const bool switching = 2 * double(s.switches + s.missed) >= expected_switches;
    if (!switching)
        report.Add("switches stopped",
                   Format("%llu switches and %llu missed of about %.0f", static_cast<unsigned long long>(s.switches),
                          static_cast<unsigned long long>(s.missed), expected_switches));
    // The verdict needs all of these at once. Each condition that fails has a matching text in
    // `problems` below, so a failed result names at least one reason; keep the two in step when
    // adding a check.
    report.ok = s.switches > 0 && switching && s.missed == 0 && s.position_errors == 0 && signal_ok &&
                total_mismatches == 0 && s.stale_halves == 0 && aligned;
    std::string problems;
    if (s.switches == 0) problems += "no buffer switch; ";
    if (s.switches && !switching) problems += "buffer switches stopped; ";
    if (s.missed) problems += "missed switches; ";
    if (s.stale_halves) problems += "late halves; ";
    if (s.position_errors) problems += "sample position not advancing; ";
    if (!signal_ok) problems += "signal; ";
    // Without a measured delay the latencies could not be compared, and the signal is already
    // named as the problem.
    if (s.have_delay && !aligned) problems += "latencies; ";
    // Drops the "; " after the last entry.
    if (!problems.empty()) problems.resize(problems.size() - 2);
    report.Add("result", report.ok ? "ok" : "failed (" + problems + ")");
    return report;
}

// Exit codes: 0 for a passed run, 1 for a failed run or an unwritable report file, 2 for bad
// arguments. --quiet silences the report on stdout, but not the errors on stderr.
int HostMain(int argc, char** argv) {
    Options options;
    std::string error;
    if (!ParseArguments(argc, argv, &options, &error)) {
        std::fprintf(stderr,
                     "asiohost: %s\nusage: asiohost.exe [--driver NAME] [--channels N|all] [--first CHANNEL] [--rate "
                     "HZ] [--buffer SAMPLES]"
                     " [--seconds S] [--report PATH] [--quiet] [--no-stop]\n",
                     error.c_str());
        return 2;
    }
    const Report report = RunHost(options);
    const std::string text = report.Text();
    if (!options.quiet) std::fputs(text.c_str(), stdout);
    if (!options.report_path.empty()) {
        bool written = false;
        if (FILE* file = std::fopen(options.report_path.c_str(), "w")) {
            written = std::fputs(text.c_str(), file) >= 0;
            // fclose stands first so that the file is closed even after a failed write. Its result
            // counts too, since buffered text may reach the disk only at this point.
            written = std::fclose(file) == 0 && written;
        }
        if (!written) {
            std::fprintf(stderr, "asiohost: cannot write %s\n", options.report_path.c_str());
            return 1;
        }
    }
    return report.ok ? 0 : 1;
}

}  // namespace asiohost
