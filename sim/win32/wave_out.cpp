// Wave output over the audio engine: a device is a render filter, an open
// device one render pin of it. A written header goes to the pin at once as
// an overlapped stream request, so the pin always holds what the client
// has sent; a thread of the client's process waits for the requests in the
// order they were sent and hands each header back done (WOM_DONE).
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "control/audio_client.h"
#include "mmsystem.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

struct Pending {
    LPWAVEHDR header;
    KSSTREAM_HEADER ks;
    OVERLAPPED overlapped;
};

struct WaveOut {
    std::unique_ptr<audio::WaveStream> stream;
    LPWAVECALLBACK callback = nullptr;  // null: CALLBACK_NULL
    DWORD_PTR instance = 0;
    HANDLE worker = nullptr;
    // Wakes the worker: a header was sent, or the device closes. A Win32
    // event, so the end of the client's process ends the worker's wait.
    HANDLE wake = nullptr;

    std::mutex writes;                           // the order requests are sent in is the queue's
    std::mutex lock;                             // guards what follows
    std::condition_variable changed;             // a header came back (the reset waits for all)
    std::deque<std::unique_ptr<Pending>> queue;  // sent, not yet done
    bool returning = false;                      // a header is being handed back
    bool running = false;
    bool closing = false;

    void Notify(UINT message, DWORD_PTR parameter) {
        if (callback) callback(reinterpret_cast<HWAVEOUT>(this), message, instance, parameter, 0);
    }
};

// Open devices: a handle is valid while its device is in the set.
std::mutex g_devices_lock;
std::set<WaveOut*> g_devices;

WaveOut* DeviceOf(HWAVEOUT handle) {
    std::lock_guard guard(g_devices_lock);
    auto* device = reinterpret_cast<WaveOut*>(handle);
    return g_devices.count(device) ? device : nullptr;
}

DWORD WINAPI ReturnHeaders(LPVOID parameter) {
    auto* device = static_cast<WaveOut*>(parameter);
    std::unique_lock guard(device->lock);
    for (;;) {
        if (device->queue.empty()) {
            if (device->closing) return 0;
            guard.unlock();
            WaitForSingleObject(device->wake, INFINITE);
            guard.lock();
            continue;
        }
        Pending* pending = device->queue.front().get();
        device->returning = true;
        guard.unlock();
        // Done whether played or cancelled by a reset.
        DWORD bytes = 0;
        GetOverlappedResult(device->stream->Pin(), &pending->overlapped, &bytes, TRUE);
        CloseHandle(pending->overlapped.hEvent);
        guard.lock();
        const LPWAVEHDR header = pending->header;
        device->queue.pop_front();
        header->dwFlags = (header->dwFlags & ~DWORD(WHDR_INQUEUE)) | WHDR_DONE;
        guard.unlock();
        device->Notify(WOM_DONE, reinterpret_cast<DWORD_PTR>(header));
        guard.lock();
        device->returning = false;
        device->changed.notify_all();
    }
}

MMRESULT ResultOf(DWORD error) {
    switch (error) {
    case ERROR_SUCCESS: return MMSYSERR_NOERROR;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER: return WAVERR_BADFORMAT;
    case ERROR_NO_SYSTEM_RESOURCES: return MMSYSERR_ALLOCATED;
    case ERROR_NOT_ENOUGH_MEMORY: return MMSYSERR_NOMEM;
    default: return MMSYSERR_ERROR;
    }
}

// The render filter of a device number (the mapper plays to the first).
bool DeviceFilter(UINT_PTR id, audio::WaveFilter* filter) {
    const std::vector<audio::WaveFilter> filters = audio::FindWaveFilters(KSCATEGORY_RENDER);
    if (id == UINT_PTR(WAVE_MAPPER)) id = 0;
    if (id >= filters.size()) return false;
    *filter = filters[id];
    return true;
}

MMRESULT CheckHeader(LPWAVEHDR header, UINT size) {
    return header && size >= sizeof(WAVEHDR) ? MMSYSERR_NOERROR : MMSYSERR_INVALPARAM;
}

// The pin back at pause, every header returned.
MMRESULT Reset(WaveOut& device) {
    std::lock_guard writes(device.writes);
    const DWORD stopped = device.stream->SetState(KSSTATE_STOP);
    {
        std::unique_lock guard(device.lock);
        device.changed.wait(guard, [&] { return device.queue.empty() && !device.returning; });
        device.running = false;
    }
    const DWORD paused = device.stream->SetState(KSSTATE_PAUSE);
    return ResultOf(stopped != ERROR_SUCCESS ? stopped : paused);
}

}  // namespace
}  // namespace sim::win32

using namespace sim::win32;

extern "C" {

UINT WINAPI waveOutGetNumDevs(void) {
    CallingProcess("waveOutGetNumDevs");
    return UINT(sim::audio::FindWaveFilters(KSCATEGORY_RENDER).size());
}

MMRESULT WINAPI waveOutGetDevCapsW(UINT_PTR uDeviceID, LPWAVEOUTCAPSW pwoc, UINT cbwoc) {
    CallingProcess("waveOutGetDevCapsW");
    if (!pwoc || cbwoc == 0) return MMSYSERR_INVALPARAM;
    sim::audio::WaveFilter filter;
    if (!DeviceFilter(uDeviceID, &filter)) return MMSYSERR_BADDEVICEID;
    WAVEOUTCAPSW caps{};
    const size_t chars = std::min<size_t>(filter.friendly_name.size(), MAXPNAMELEN - 1);
    std::copy_n(filter.friendly_name.begin(), chars, caps.szPname);
    ULONG channels = 0;
    sim::audio::MaxChannels(filter.path, false, &channels);
    caps.wChannels = WORD(std::min<ULONG>(channels, 0xFFFF));
    std::memcpy(pwoc, &caps, std::min<size_t>(cbwoc, sizeof caps));
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutOpen(LPHWAVEOUT phwo, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                            DWORD_PTR dwInstance, DWORD fdwOpen) {
    CallingProcess("waveOutOpen");
    const bool query = fdwOpen & WAVE_FORMAT_QUERY;
    if (phwo) *phwo = nullptr;
    if (!pwfx || (!phwo && !query)) return MMSYSERR_INVALPARAM;
    if (fdwOpen & ~DWORD(WAVE_FORMAT_QUERY | CALLBACK_TYPEMASK)) return MMSYSERR_INVALFLAG;
    const DWORD type = fdwOpen & CALLBACK_TYPEMASK;
    if (type != CALLBACK_NULL && type != CALLBACK_FUNCTION) return MMSYSERR_NOTSUPPORTED;
    if (type == CALLBACK_FUNCTION && !dwCallback && !query) return MMSYSERR_INVALPARAM;
    sim::audio::WaveFilter filter;
    if (!DeviceFilter(uDeviceID, &filter)) return MMSYSERR_BADDEVICEID;
    if (pwfx->wFormatTag != WAVE_FORMAT_PCM) return WAVERR_BADFORMAT;

    auto device = std::make_unique<WaveOut>();
    MMRESULT result = ResultOf(sim::audio::WaveStream::Open(filter.path, false, *pwfx, &device->stream));
    if (result != MMSYSERR_NOERROR || query) return result;
    result = ResultOf(device->stream->SetState(KSSTATE_PAUSE));
    if (result != MMSYSERR_NOERROR) return result;
    if (type == CALLBACK_FUNCTION) device->callback = reinterpret_cast<LPWAVECALLBACK>(dwCallback);
    device->instance = dwInstance;
    device->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (device->wake) device->worker = CreateThread(nullptr, 0, ReturnHeaders, device.get(), 0, nullptr);
    if (!device->worker) {
        if (device->wake) CloseHandle(device->wake);
        device->stream->SetState(KSSTATE_STOP);
        return MMSYSERR_NOMEM;
    }
    WaveOut* opened = device.release();
    {
        std::lock_guard guard(g_devices_lock);
        g_devices.insert(opened);
    }
    *phwo = reinterpret_cast<HWAVEOUT>(opened);
    opened->Notify(WOM_OPEN, 0);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    CallingProcess("waveOutPrepareHeader");
    if (!DeviceOf(hwo)) return MMSYSERR_INVALHANDLE;
    if (const MMRESULT result = CheckHeader(pwh, cbwh)) return result;
    if (!pwh->lpData && pwh->dwBufferLength) return MMSYSERR_INVALPARAM;
    pwh->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    CallingProcess("waveOutUnprepareHeader");
    WaveOut* device = DeviceOf(hwo);
    if (!device) return MMSYSERR_INVALHANDLE;
    if (const MMRESULT result = CheckHeader(pwh, cbwh)) return result;
    std::lock_guard guard(device->lock);
    if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    pwh->dwFlags &= ~DWORD(WHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutWrite(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
    CallingProcess("waveOutWrite");
    WaveOut* device = DeviceOf(hwo);
    if (!device) return MMSYSERR_INVALHANDLE;
    if (const MMRESULT result = CheckHeader(pwh, cbwh)) return result;
    std::lock_guard writes(device->writes);
    {
        std::lock_guard guard(device->lock);
        if (!(pwh->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
        if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    }
    auto pending = std::make_unique<Pending>();
    pending->header = pwh;
    pending->overlapped = {};
    pending->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!pending->overlapped.hEvent) return MMSYSERR_NOMEM;
    pwh->dwFlags = (pwh->dwFlags & ~DWORD(WHDR_DONE)) | WHDR_INQUEUE;
    const DWORD error =
        device->stream->Transfer(pwh->lpData, pwh->dwBufferLength, &pending->ks, &pending->overlapped, nullptr);
    if (error != ERROR_SUCCESS && error != ERROR_IO_PENDING) {
        CloseHandle(pending->overlapped.hEvent);
        std::lock_guard guard(device->lock);
        pwh->dwFlags &= ~DWORD(WHDR_INQUEUE);
        return MMSYSERR_ERROR;
    }
    bool start;
    {
        std::lock_guard guard(device->lock);
        device->queue.push_back(std::move(pending));
        SetEvent(device->wake);
        start = !device->running;
        device->running = true;
    }
    // The first header after the open or a reset starts the pin; the
    // framework fills its buffer from what was sent before it runs.
    if (start) return ResultOf(device->stream->SetState(KSSTATE_RUN));
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutReset(HWAVEOUT hwo) {
    CallingProcess("waveOutReset");
    WaveOut* device = DeviceOf(hwo);
    return device ? Reset(*device) : MMSYSERR_INVALHANDLE;
}

MMRESULT WINAPI waveOutClose(HWAVEOUT hwo) {
    CallingProcess("waveOutClose");
    WaveOut* device = DeviceOf(hwo);
    if (!device) return MMSYSERR_INVALHANDLE;
    {
        std::lock_guard writes(device->writes);
        std::lock_guard guard(device->lock);
        if (!device->queue.empty() || device->returning) return WAVERR_STILLPLAYING;
        device->closing = true;
        SetEvent(device->wake);
    }
    {
        std::lock_guard guard(g_devices_lock);
        g_devices.erase(device);
    }
    WaitForSingleObject(device->worker, INFINITE);
    CloseHandle(device->worker);
    CloseHandle(device->wake);
    device->stream->SetState(KSSTATE_STOP);
    device->stream.reset();
    device->Notify(WOM_CLOSE, 0);
    delete device;
    return MMSYSERR_NOERROR;
}

}  // extern "C"
