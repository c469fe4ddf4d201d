#pragma once
// The audio engine: a user-mode client of the kernel-streaming wave
// filters. It finds the filters through their device interfaces, opens
// one, asks it for the format of a range that holds just the caller's wave
// format, creates a render or capture pin with it, walks the pin's state,
// and writes or reads frames with stream headers. The wave-out API of
// user mode plays through it; programs and tests of the simulated machine
// use it directly. Every call runs on a thread of a user process.
#include <memory>
#include <string>
#include <vector>

#include "ksmedia.h"

struct _OVERLAPPED;

namespace sim::audio {

// An enabled interface of a category: its user-mode path (for CreateFile)
// and the friendly name its driver stored with it.
struct WaveFilter {
    std::u16string path;
    std::u16string friendly_name;
};
// The enabled interfaces of `category` (KSCATEGORY_AUDIO, _RENDER,
// _CAPTURE), in the order of their paths.
std::vector<WaveFilter> FindWaveFilters(const GUID& category);

// The most channels a range of the filter's streaming pins of that
// direction allows (0 when none), from the pins' data ranges.
ULONG MaxChannels(const std::u16string& path, bool capture, ULONG* channels);

// A pin of a filter, streaming; closed (and its filter) when destroyed.
class WaveStream {
public:
    ~WaveStream();
    WaveStream(const WaveStream&) = delete;
    WaveStream& operator=(const WaveStream&) = delete;

    // Opens the filter at `path` and creates a pin that renders (or
    // captures) `format`: the first streaming pin of that direction whose
    // intersection with the format's range answers a format. The pin is
    // left stopped. ERROR_SUCCESS, or the Win32 error (ERROR_NOT_SUPPORTED
    // when no pin takes the format).
    static ULONG Open(const std::u16string& path, bool capture, const WAVEFORMATEX& format,
                      std::unique_ptr<WaveStream>* stream);

    // KSPROPERTY_CONNECTION_STATE; the framework walks every step between.
    ULONG SetState(KSSTATE state);
    ULONG GetState(KSSTATE* state);
    // The stream's position in bytes (play or record, and write).
    ULONG GetPosition(KSAUDIO_POSITION* position);
    // One stream request of one header over the caller's frames: written
    // (render) or filled (capture). With `overlapped` (its event set) the
    // request may stay in flight (ERROR_IO_PENDING); the header must live
    // until it completes. Without, the call waits; `*done` then holds the
    // bytes moved (capture: recorded).
    ULONG Transfer(void* frames, ULONG bytes, KSSTREAM_HEADER* header, _OVERLAPPED* overlapped, ULONG* done);

    HANDLE Pin() const { return pin_; }
    bool Capture() const { return capture_; }
    const WAVEFORMATEX& Format() const { return format_; }

private:
    WaveStream(HANDLE filter, HANDLE pin, bool capture, const WAVEFORMATEX& format)
        : filter_(filter), pin_(pin), format_(format), capture_(capture) {}
    HANDLE filter_;
    HANDLE pin_;
    WAVEFORMATEX format_;  // packed: placed where its members fall aligned
    bool capture_;
};

}  // namespace sim::audio
