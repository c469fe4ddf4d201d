// The audio engine (control/audio_client.h): device interfaces read from
// the registry as the device-setup library reads them, and a filter and
// its pin driven by kernel-streaming requests.
#include "control/audio_client.h"

#include <algorithm>
#include <cstring>

#include "windows.h"
#include "winreg.h"

namespace sim::audio {
namespace {

// Ends in a backslash because the class GUID's text is appended directly.
constexpr char16_t kDeviceClasses[] = u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";

// Writes the braced registry form, 38 characters and a terminator, which fits the buffer.
std::u16string GuidText(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", unsigned(guid.Data1),
                  unsigned(guid.Data2), unsigned(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return std::u16string(text, text + std::strlen(text));
}

std::vector<std::u16string> SubkeyNames(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        // Must be set afresh for each key: the call takes the room available and overwrites it
        // with the name's length.
        DWORD chars = 256;
        // The end of the list and a real error both stop the loop, and the names gathered so far
        // are returned.
        if (RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, chars);
    }
    return names;
}

// A null subkey reads the value from key itself. On failure *text is left as it was.
bool ReadString(HKEY key, const char16_t* subkey, const char16_t* value, std::u16string* text) {
    HKEY opened = nullptr;
    if (subkey && RegOpenKeyExW(key, subkey, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    WCHAR data[512];
    // Holds back one character of the buffer, so a string longer than 511 characters fails instead
    // of being cut.
    DWORD type = 0, bytes = sizeof data - sizeof(WCHAR);
    const LSTATUS status =
        RegQueryValueExW(opened ? opened : key, value, nullptr, &type, reinterpret_cast<LPBYTE>(data), &bytes);
    // Closed before the result is judged, so the early return below leaks nothing; the caller's
    // own key stays open.
    if (opened) RegCloseKey(opened);
    if (status != ERROR_SUCCESS || type != REG_SZ) return false;
    // The stored size may include terminators, which are stripped next so that the text compares
    // and concatenates properly.
    text->assign(data, bytes / sizeof(WCHAR));
    while (!text->empty() && text->back() == u'\0') text->pop_back();
    return true;
}

// Tells whether the interface is currently active. A missing Control key, a missing value or one
// of another type counts as not linked.
bool Linked(HKEY reference) {
    HKEY control = nullptr;
    if (RegOpenKeyExW(reference, u"Control", 0, KEY_READ, &control) != ERROR_SUCCESS) return false;
    DWORD linked = 0, type = 0, bytes = sizeof linked;
    const LSTATUS status =
        RegQueryValueExW(control, u"Linked", nullptr, &type, reinterpret_cast<LPBYTE>(&linked), &bytes);
    RegCloseKey(control);
    return status == ERROR_SUCCESS && type == REG_DWORD && linked != 0;
}

// A property request on a file; the bytes answered in *bytes.
DWORD Property(HANDLE file, const void* request, ULONG request_bytes, void* value, ULONG value_bytes,
               DWORD* bytes = nullptr) {
    DWORD answered = 0;
    const BOOL ok = DeviceIoControl(file, IOCTL_KS_PROPERTY, const_cast<void*>(request), request_bytes, value,
                                    value_bytes, &answered, nullptr);
    // Filled in on failure too, so the caller's count is never left unset.
    if (bytes) *bytes = answered;
    return ok ? ERROR_SUCCESS : GetLastError();
}

// For pin properties that answer with a single ULONG. KSPROPERTY_PIN_CTYPES concerns the whole
// filter, so its callers pass pin 0.
DWORD PinValue(HANDLE filter, ULONG id, ULONG pin, ULONG* value) {
    const KSP_PIN request{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}, pin, 0};
    return Property(filter, &request, sizeof request, value, sizeof *value);
}

// The intersection request: a KSP_PIN and a list of one audio range that
// holds just the format.
struct IntersectionRequest {
    // The order of the three members is the layout the request needs, since the struct is sent as
    // one block.
    KSP_PIN pin;
    KSMULTIPLE_ITEM list;
    KSDATARANGE_AUDIO range;
};

// What the pin is created with: the connection, then the pin format as
// the intersection answered it (a WAVEFORMATEX, or the extensible format
// that begins with one).
struct PinCreate {
    // KsCreatePin receives a pointer to this member and finds the format directly behind it, so
    // the order must stay.
    KSPIN_CONNECT connect;
    KSDATAFORMAT format;
    WAVEFORMATEXTENSIBLE wave;
};

}  // namespace

// Walks class, device and reference keys, keeping the references that are linked and have a
// symbolic link. A key that cannot be opened is skipped, and a missing class key gives an empty
// list.
std::vector<WaveFilter> FindWaveFilters(const GUID& category) {
    std::vector<WaveFilter> found;
    HKEY key = nullptr;
    const std::u16string path = kDeviceClasses + GuidText(category);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return found;
    for (const std::u16string& device : SubkeyNames(key)) {
        HKEY interface_key = nullptr;
        if (RegOpenKeyExW(key, device.c_str(), 0, KEY_READ, &interface_key) != ERROR_SUCCESS) continue;
        for (const std::u16string& reference : SubkeyNames(interface_key)) {
            HKEY reference_key = nullptr;
            if (RegOpenKeyExW(interface_key, reference.c_str(), 0, KEY_READ, &reference_key) != ERROR_SUCCESS) continue;
            WaveFilter filter;
            if (Linked(reference_key) && ReadString(reference_key, nullptr, u"SymbolicLink", &filter.path)) {
                // The result is ignored on purpose: a filter without a friendly name is still
                // usable through its path.
                ReadString(reference_key, u"Device Parameters", u"FriendlyName", &filter.friendly_name);
                found.push_back(std::move(filter));
            }
            RegCloseKey(reference_key);
        }
        RegCloseKey(interface_key);
    }
    RegCloseKey(key);
    // Sorted by path so that the order does not depend on how the registry enumerates the keys.
    std::sort(found.begin(), found.end(), [](const WaveFilter& a, const WaveFilter& b) { return a.path < b.path; });
    return found;
}

DWORD MaxChannels(const std::u16string& path, bool capture, ULONG* channels) {
    *channels = 0;
    HANDLE filter = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (filter == INVALID_HANDLE_VALUE) return GetLastError();
    ULONG pins = 0;
    DWORD error = PinValue(filter, KSPROPERTY_PIN_CTYPES, 0, &pins);
    // A failed pin count skips the loop and is returned. Failures on a single pin pass over that
    // pin and leave error alone.
    for (ULONG pin = 0; error == ERROR_SUCCESS && pin < pins; ++pin) {
        ULONG value = 0;
        // The direction is seen from the filter: captured sound flows out of it and played sound
        // flows into it.
        if (PinValue(filter, KSPROPERTY_PIN_DATAFLOW, pin, &value) != ERROR_SUCCESS ||
            value != ULONG(capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN))
            continue;
        // Keeps the pins a client can connect to; the others serve links between filters.
        if (PinValue(filter, KSPROPERTY_PIN_COMMUNICATION, pin, &value) != ERROR_SUCCESS ||
            (value != KSPIN_COMMUNICATION_SINK && value != KSPIN_COMMUNICATION_BOTH))
            continue;
        const KSP_PIN request{{KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET}, pin, 0};
        std::vector<UCHAR> list(4096);
        DWORD bytes = 0;
        if (Property(filter, &request, sizeof request, list.data(), ULONG(list.size()), &bytes) != ERROR_SUCCESS ||
            bytes < sizeof(KSMULTIPLE_ITEM))
            continue;
        KSMULTIPLE_ITEM header;
        std::memcpy(&header, list.data(), sizeof header);
        // The smaller of the size the header claims and the bytes received, so the walk stays
        // within data that was really answered.
        const ULONG end = std::min<ULONG>(header.Size, bytes);
        for (ULONG offset = sizeof header, i = 0; i < header.Count && offset + sizeof(KSDATARANGE) <= end; ++i) {
            KSDATARANGE range;
            std::memcpy(&range, list.data() + offset, sizeof range);
            // A size below the basic structure cannot be right, and a size of 0 would keep the
            // offset from advancing.
            if (range.FormatSize < sizeof(KSDATARANGE)) break;
            if (range.FormatSize >= sizeof(KSDATARANGE_AUDIO) && offset + sizeof(KSDATARANGE_AUDIO) <= end) {
                KSDATARANGE_AUDIO audio;
                std::memcpy(&audio, list.data() + offset, sizeof audio);
                *channels = std::max(*channels, audio.MaximumChannels);
            }
            // Ranges start on 8-byte boundaries, so the size is rounded up: 84 moves the offset by
            // 88.
            offset += (range.FormatSize + 7) & ~7u;
        }
    }
    CloseHandle(filter);
    // With no suitable pin this is still ERROR_SUCCESS, and *channels is 0.
    return error;
}

WaveStream::~WaveStream() {
    // The pin goes first, as it was created on the filter and depends on it.
    CloseHandle(pin_);
    CloseHandle(filter_);
}

DWORD WaveStream::Open(const std::u16string& path, bool capture, const WAVEFORMATEX& format,
                       std::unique_ptr<WaveStream>* stream) {
    stream->reset();
    // The block must be the channel count times the sample size in whole bytes: two channels of 16
    // bits need 4, and 12 bits round up to 2 bytes per sample.
    if (format.wFormatTag != WAVE_FORMAT_PCM || format.nChannels == 0 || format.wBitsPerSample == 0 ||
        format.nSamplesPerSec == 0 || format.nBlockAlign != format.nChannels * ((format.wBitsPerSample + 7) / 8))
        return ERROR_INVALID_PARAMETER;
    HANDLE filter = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (filter == INVALID_HANDLE_VALUE) return GetLastError();
    ULONG pins = 0;
    DWORD error = PinValue(filter, KSPROPERTY_PIN_CTYPES, 0, &pins);
    const KSPIN_DATAFLOW flow = capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    for (ULONG pin = 0; error == ERROR_SUCCESS && pin < pins; ++pin) {
        ULONG value = 0;
        if (PinValue(filter, KSPROPERTY_PIN_DATAFLOW, pin, &value) != ERROR_SUCCESS || value != ULONG(flow)) continue;
        if (PinValue(filter, KSPROPERTY_PIN_COMMUNICATION, pin, &value) != ERROR_SUCCESS ||
            (value != KSPIN_COMMUNICATION_SINK && value != KSPIN_COMMUNICATION_BOTH))
            continue;
        IntersectionRequest request{};
        request.pin = {{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, pin, 0};
        // The list's size counts its own header as well as the one range behind it.
        request.list = {sizeof request.list + sizeof request.range, 1};
        // Minimum and maximum are equal for sample size and rate, which narrows the range to the
        // single wanted format.
        request.range = {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                          KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                         format.nChannels,
                         format.wBitsPerSample,
                         format.wBitsPerSample,
                         format.nSamplesPerSec,
                         format.nSamplesPerSec};
        PinCreate create{};
        DWORD bytes = 0;
        // The answer is written across format and wave, which lie next to each other, so it is
        // already in place for KsCreatePin.
        if (Property(filter, &request, sizeof request, &create.format, sizeof create.format + sizeof create.wave,
                     &bytes) != ERROR_SUCCESS ||
            bytes < sizeof create.format + sizeof(WAVEFORMATEX))
            continue;
        // The range held only the caller's format: an answer of another
        // one (fewer channels, another rate or sample size) is no match.
        const WAVEFORMATEX& answer = create.wave.Format;
        if (answer.nChannels != format.nChannels || answer.nSamplesPerSec != format.nSamplesPerSec ||
            answer.wBitsPerSample != format.wBitsPerSample || answer.nBlockAlign != format.nBlockAlign)
            continue;
        // Gives the true length of format and wave data together, capped at the room here, since a
        // plain answer is shorter than an extensible one.
        create.format.FormatSize = ULONG(std::min<size_t>(bytes, sizeof create.format + sizeof create.wave));
        create.connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
        create.connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
        create.connect.PinId = pin;
        create.connect.Priority = {KSPRIORITY_NORMAL, 1};
        HANDLE handle = nullptr;
        error = KsCreatePin(filter, &create.connect, GENERIC_READ | GENERIC_WRITE, &handle);
        // A pin that matches but cannot be created ends the search, and its error is what the
        // caller sees.
        if (error != ERROR_SUCCESS) break;
        // From here the stream owns both handles, so this path returns without closing the filter.
        stream->reset(new WaveStream(filter, handle, capture, answer));
        return ERROR_SUCCESS;
    }
    CloseHandle(filter);
    // A search that ended without an error simply found no matching pin.
    return error == ERROR_SUCCESS ? DWORD(ERROR_NOT_SUPPORTED) : error;
}

DWORD WaveStream::SetState(KSSTATE state) {
    const KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    return Property(pin_, &request, sizeof request, &state, sizeof state);
}

DWORD WaveStream::GetState(KSSTATE* state) {
    const KSPROPERTY request{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET};
    return Property(pin_, &request, sizeof request, state, sizeof *state);
}

DWORD WaveStream::GetPosition(KSAUDIO_POSITION* position) {
    const KSPROPERTY request{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
    return Property(pin_, &request, sizeof request, position, sizeof *position);
}

// Sends one buffer in the direction the stream was opened for. With an overlapped request,
// ERROR_IO_PENDING means it has started: done then stays 0, and frames and header must remain
// valid until it completes.
DWORD WaveStream::Transfer(void* frames, ULONG bytes, KSSTREAM_HEADER* header, LPOVERLAPPED overlapped, ULONG* done) {
    if (done) *done = 0;
    *header = {};
    header->Size = sizeof *header;
    header->Data = frames;
    header->FrameExtent = bytes;
    // For playback the whole buffer already holds data; for capture it starts empty and the header
    // returns how much was filled.
    header->DataUsed = capture_ ? 0 : bytes;
    DWORD answered = 0;
    const ULONG code = capture_ ? IOCTL_KS_READ_STREAM : IOCTL_KS_WRITE_STREAM;
    if (!DeviceIoControl(pin_, code, nullptr, 0, header, sizeof *header, &answered, overlapped)) return GetLastError();
    if (done) *done = header->DataUsed;
    return ERROR_SUCCESS;
}

}  // namespace sim::audio
