// The ASIO interface object: construction, the IASIO slots, destruction.
#include "asio_if.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "control_panel.h"
#include "mmsystem.h"
#include "module_instance.h"

namespace {

// The kernel device's errors this driver tells apart (shared/asio_errors.h):
// AsioErrUnknownDevice (no such device id), AsioErrAlreadyOpen (the client
// has a context or claim), AsioErrDeviceClaimed (another client holds the
// device), AsioErrChannelsOpen (open for the system's audio), and the rest.

constexpr int32_t kDriverVersion = 2;
// Far more clock entries than a context lists (each source of its cards, in
// two variants at most); a larger index is left to the kernel to refuse.
constexpr int32_t kClockSourceQueryLimit = 1024;
constexpr char kCaptionPrefix[] = "Quobix ASIO: ";

// Private future() selectors of the panel programs.
constexpr int32_t kSelectorEnablePrivate = 0x40000000;
// Refused with ASE_InvalidParameter until kSelectorEnablePrivate has been sent to the same object;
// the watch selector follows the same rule.
constexpr int32_t kSelectorGetChannelStates = 0x40000001;
constexpr int32_t kSelectorWatchChannelStates = 0x40000002;

// A rate as the kernel takes it: truncated toward zero; false for rates no
// 32-bit count holds (negative, too large, not a number).
bool RateWord(ASIOSampleRate rate, uint32_t* word) {
    // Written as a negated range test because a NaN fails both comparisons and so is refused too.
    // The limit is 2^32: 44100.9 passes and becomes 44100, 4294967296.0 does not pass.
    if (!(rate >= 0.0 && rate < 4294967296.0)) return false;
    *word = uint32_t(std::trunc(rate));
    return true;
}

// A request built as one block: the open-context layout, then ids.
std::vector<uint8_t> ContextRequest(const AsioOpenContextRequest& header, const uint32_t* ids, uint32_t n) {
    std::vector<uint8_t> request;
    // The resize zero-fills the block, so bytes that neither the header nor the ids cover go out
    // as zero. Three ids add 12 bytes to the minimum.
    request.resize(AsioOpenContextMinimum + 4 * size_t(n));
    std::memcpy(request.data(), &header, sizeof header);
    // Without settings the caller passes a null id pointer and a count of 0, and memcpy must not
    // be given a null pointer even for zero bytes.
    if (n) std::memcpy(request.data() + sizeof header, ids, 4 * size_t(n));
    return request;
}

}  // namespace

// Differs from MapWin32ToAsioError in more than the success value: AsioErrNothingToDo is
// ASE_InvalidMode here but ASE_NotPresent there, and a lack of memory falls to the default.
ASIOError FutureResult(DWORD error) {
    switch (error) {
    case ERROR_SUCCESS: return ASE_SUCCESS;
    case ERROR_INVALID_HANDLE: return ASE_NotPresent;
    case AsioErrNothingToDo:
    case AsioErrIndexRange: return ASE_InvalidMode;
    default: return ASE_InvalidParameter;
    }
}

// Kernel errors without a case of their own, AsioErrDeviceClaimed among them, reach the host as
// ASE_InvalidParameter.
ASIOError MapWin32ToAsioError(DWORD error) {
    switch (error) {
    case ERROR_SUCCESS: return ASE_OK;
    case ERROR_INVALID_HANDLE:
    case AsioErrNothingToDo: return ASE_NotPresent;
    case ERROR_OUTOFMEMORY: return ASE_NoMemory;
    case AsioErrAlreadyOpen:
    case AsioErrChannelsOpen: return ASE_InvalidMode;
    default: return ASE_InvalidParameter;
    }
}

// Climbs the states one step at a time and returns at the first step that fails, so state_ tells
// the slots and the destructor how far the object got. Nothing is thrown for a failed step: the
// object exists, and its last error names the step.
AsioIF::AsioIF(IUnknown* outer, const ProductEntry& entry) : CUnknown("AsioIF", outer), entry_(entry) {
    if (!RegisterLiveDriver(this)) {
        // Without a slot the crash filter could not stop this object and
        // its switches could not be told from stray ones.
        last_error_ = IDS_ERR_MEMORY;
        return;
    }
    InitNanosecondFactor();
    key_name_ = BuildSettingsKeyName(entry_.DisplayName);
    settings_ = ReadSettings(key_name_);
    smoothing_.Reset();
    TIMECAPS caps{};
    // If the query fails, the period stays at the member's default of 1 ms.
    if (timeGetDevCaps(&caps, sizeof caps) == TIMERR_NOERROR) timer_resolution_ = caps.wPeriodMin;

    if (OpenKernelDevice(entry_.DevicePath, &device_) != ERROR_SUCCESS) {
        last_error_ = IDS_ERR_CONNECT;
        return;
    }
    state_ = DriverDeviceOpen;
    if (KernelIoctl(device_, IOCTL_ASIO_OPEN_CLIENT, nullptr, 0, &client_, sizeof client_) != ERROR_SUCCESS) {
        // Zero marks "no client", so the destructor sends no close for a client that was never
        // opened.
        client_ = 0;
        last_error_ = IDS_ERR_CLIENT;
        return;
    }
    state_ = DriverClientOpen;
    if (ReadDeviceList() != ERROR_SUCCESS) {
        last_error_ = IDS_ERR_DEVICE_LIST;
        return;
    }
    // Validation runs even when no settings were read. An empty block is allocated only if it
    // answers false and there is still no block; a block that is present is kept whatever the
    // answer.
    if (!ValidateSettings(settings_, device_list_) && !settings_) {
        settings_ = AllocSettings(0);
        if (!settings_) {
            last_error_ = IDS_ERR_MEMORY;
            return;
        }
        // An empty block stores no priority: the notification thread streams
        // at the highest, as without settings (allocated, it would ask for 0,
        // the lowest there is).
        settings_->Priority = -1;
        ValidateSettings(settings_, device_list_);
    }
    // Init accepts the object only from this state on.
    state_ = DriverListRead;
}

// The order matters: the object leaves the live table first, so the crash filter no longer finds
// it, then streaming ends while the device handle and client still work, then the client is closed
// through the device, and the device goes last.
AsioIF::~AsioIF() {
    UnregisterLiveDriver(this);
    // Only an object whose init succeeded has gone past DriverListRead and has a notification
    // thread to shut down.
    if (state_ > DriverListRead) ShutdownStreaming();
    if (client_) IoctlHandle(IOCTL_ASIO_CLOSE_CLIENT);
    if (device_ != INVALID_HANDLE_VALUE) CloseKernelDevice(&device_);
    // The close completed the reads of a thread that was ended: nobody
    // else will free their requests.
    if (notifier_.terminated && device_ == INVALID_HANDLE_VALUE) FreeOrphanedRequests(notifier_.requests);
    FreeSettings(&settings_);
    // TODO: the device-group table comes with the setup dialog; nothing is
    // read into device_groups_ before it.
    device_groups_ = nullptr;
}

// The three IUnknown methods go to the owner, so that an object created inside an outer one shares
// its identity and reference count. The object's own interfaces are answered by
// NonDelegatingQueryInterface.
HRESULT STDMETHODCALLTYPE AsioIF::QueryInterface(REFIID InterfaceId, PVOID* Object) {
    return GetOwner()->QueryInterface(InterfaceId, Object);
}
ULONG STDMETHODCALLTYPE AsioIF::AddRef() { return GetOwner()->AddRef(); }
ULONG STDMETHODCALLTYPE AsioIF::Release() { return GetOwner()->Release(); }

HRESULT STDMETHODCALLTYPE AsioIF::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object) {
    if (!Object) return E_POINTER;
    // The cast picks the IASIO base. The class has two bases, and the host calls through the IASIO
    // method table, so a pointer to the other base would not do.
    if (InterfaceId == entry_.ClassId) return GetInterface(static_cast<IASIO*>(this), Object);
    return CUnknown::NonDelegatingQueryInterface(InterfaceId, Object);
}

DWORD AsioIF::Ioctl(uint32_t function, const void* input, DWORD input_bytes, void* output, DWORD output_bytes,
                    DWORD* returned) {
    return KernelIoctl(device_, function, input, input_bytes, output, output_bytes, returned);
}

// For requests whose whole input is the client handle.
DWORD AsioIF::IoctlHandle(uint32_t function, void* output, DWORD output_bytes) {
    return Ioctl(function, &client_, sizeof client_, output, output_bytes);
}

DWORD AsioIF::IoctlWord(uint32_t function, uint32_t word, void* output, DWORD output_bytes, DWORD* returned) {
    // The handle and the word are packed byte by byte, so no padding can come between them as it
    // might in a struct.
    uint8_t input[sizeof(AsioClientHandle) + sizeof word];
    std::memcpy(input, &client_, sizeof client_);
    std::memcpy(input + sizeof client_, &word, sizeof word);
    return Ioctl(function, input, sizeof input, output, output_bytes, returned);
}

DWORD AsioIF::ReadDeviceList() {
    AsioDeviceListRequest request{client_, 1};
    uint64_t address = 0;
    const DWORD error = Ioctl(IOCTL_ASIO_GET_DEVICE_LIST, &request, sizeof request, &address, sizeof address);
    // The kernel answers with an address in this process, not with the list itself. The pointer is
    // set only on success and is otherwise left null, which Init checks.
    if (error == ERROR_SUCCESS) device_list_ = reinterpret_cast<const AsioDeviceList*>(uintptr_t(address));
    return error;
}

void AsioIF::InvalidateCaches() {
    {
        // The notification thread writes the time cache, so its flag is cleared under the lock.
        // The two other flags are outside what this lock covers.
        std::lock_guard guard(time_lock_);
        time_cache_valid_ = false;
    }
    buffer_size_cache_valid_ = false;
    channel_cache_valid_ = false;
}

// init -----------------------------------------------------------------------

void AsioIF::ShowInitQuestionResult(DWORD error, bool* retry) {
    *retry = false;
    UINT question = 0;
    // Sorts the errors a user can do something about into three questions. For the rest no box is
    // shown and the caller gets no retry.
    switch (error) {
    case AsioErrUnknownDevice:
    case AsioErrNothingToDo:
    case AsioErrPriority: question = IDS_ASK_INVALID_SETTINGS; break;
    case AsioErrDeviceClaimed: question = IDS_ASK_USED_BY_ASIO; break;
    case AsioErrClocksSetup:
    case AsioErrChannelsOpen: question = IDS_ASK_USED_BY_MME; break;
    default: return;
    }
    char format[512] = {};
    // A text that cannot be loaded counts as "no retry".
    if (LoadStringA(GetModuleInstance(), question, format, sizeof format) <= 0) return;
    char text[600];
    // The loaded text is itself the format, so a question in the string table may use at most one
    // conversion, an unsigned one for the error code. The result is cut at 599 characters.
    std::snprintf(text, sizeof text, format, unsigned(error));
    std::string caption = std::string(kCaptionPrefix) + entry_.DisplayName;
    const int answer = MessageBoxA(static_cast<HWND>(host_window_), text, caption.c_str(), MB_ICONQUESTION | MB_YESNO);
    // A message box that could not be shown returns 0 and so counts as a No.
    if (answer != IDYES) return;
    *retry = RunControlPanel(this, ControlPanelCaller::Init) == ASE_OK;
}

ASIOBool AsioIF::init(void* sysHandle) {
    // DriverCreated is the lowest state, so the body runs even for an object whose construction
    // failed; it needs to, in order to set the error text for that case.
    return Enter<ASIOBool>(DriverCreated, ASIOFalse, ASIOFalse, [&] { return Init(sysHandle); });
}

ASIOBool AsioIF::Init(void* sysHandle) {
    if (state_ <= DriverClientOpen || !device_list_) {
        // A failed construction's own message names the step that failed.
        if (!last_error_) last_error_ = IDS_ERR_NO_DEVICES;
        return ASIOFalse;
    }
    // A repeated init succeeds without opening a second context, and the window handle of the
    // first call is kept.
    if (state_ >= DriverInitialized) return ASIOTrue;  // already open
    host_window_ = sysHandle;
    // Each round builds the request anew from the settings and the stored preferences, so whatever
    // the control panel changed there counts in the next attempt. The loop ends with an open
    // context or when no retry is wanted.
    for (;;) {
        AsioOpenContextRequest header{};
        header.Client = client_;
        // The routine is static, so the cookie set below is what leads a buffer switch back to
        // this object.
        header.NotificationRoutine = reinterpret_cast<uintptr_t>(&AsioIF::OnBufferSwitch);
        header.Cookie = reinterpret_cast<uintptr_t>(this);
        // The conversion keeps the bits: the -1 of an empty settings block goes out as 0xFFFFFFFF.
        header.Priority = settings_ ? uint32_t(settings_->Priority) : AsioHighestPriority;
        // A stored size of 0 means none was stored: automatic.
        header.BufferSize = settings_ && settings_->BufferSize ? settings_->BufferSize : 1;
        header.PrefSRate = ReadPrefSampleRate(key_name_);
        header.PrefCsrc = ReadPrefClockSource(key_name_);
        header.EmuAsioFormat18 = settings_ ? settings_->EmuAsioFormat18 : 0;
        // With a count of 0 no ids follow the header. The devices are then claimed by
        // createBuffers, from the channels the host asks for.
        header.DeviceCount = settings_ ? settings_->DeviceCount : 0;
        const std::vector<uint8_t> request =
            ContextRequest(header, settings_ ? SettingsDeviceIds(settings_) : nullptr, header.DeviceCount);
        const DWORD error = StartNotificationThread(request.data(), DWORD(request.size()));
        if (error == ERROR_SUCCESS) {
            state_ = DriverInitialized;
            return ASIOTrue;
        }
        bool retry = false;
        ShowInitQuestionResult(error, &retry);
        if (!retry) {
            // The same message is set whatever the kernel's error was. The state stays at
            // DriverListRead, so the host can call init again.
            last_error_ = IDS_ERR_DEVICES_IN_USE;
            return ASIOFalse;
        }
    }
}

// Names, version, messages ----------------------------------------------------

void AsioIF::getDriverName(char* name) {
    if (!name) return;
    // One byte is held back for the terminator, which the copy does not include; a longer name is
    // cut.
    const size_t length = strnlen(entry_.DisplayName, ASIODriverNameBytes - 1);
    std::memcpy(name, entry_.DisplayName, length);
    name[length] = '\0';
}

int32_t AsioIF::getDriverVersion() { return kDriverVersion; }

void AsioIF::getErrorMessage(char* string) {
    if (!string) return;
    // The host gets an empty text when there is no error. Reading does not clear last_error_, so
    // asking twice gives the same answer.
    string[0] = '\0';
    if (last_error_ && LoadStringA(GetModuleInstance(), last_error_, string, int(ASIOErrorMessageBytes)) <= 0)
        string[0] = '\0';
}

// Streaming -------------------------------------------------------------------

ASIOError AsioIF::start() {
    // Before a successful init the entry answers ASE_NotPresent; between init and createBuffers it
    // is Start that answers, with ASE_InvalidMode. The other slots that ask for DriverInitialized
    // share the first half of this rule.
    return Enter(DriverInitialized, [&] { return Start(); });
}

ASIOError AsioIF::Start() {
    // Kept so that a failed start can restore it. It may be DriverRunning already, since a second
    // start is let through.
    const AsioDriverState state = state_;
    if (state < DriverPrepared) return ASE_InvalidMode;
    // A second start keeps the first one's timer period.
    const bool begun = !timer_period_begun_ && timeBeginPeriod(timer_resolution_) == TIMERR_NOERROR;
    // Raised before the kernel starts, so the first buffer switch already runs at this priority;
    // Stop lowers it to idle again.
    if (notifier_.thread) SetThreadPriority(notifier_.thread, THREAD_PRIORITY_TIME_CRITICAL);
    smoothing_.Reset();
    // Set before the request, because the notification thread checks the state: a switch that
    // arrives before the call returns would otherwise not reach the host.
    state_ = DriverRunning;
    if (IoctlHandle(IOCTL_ASIO_START) != ERROR_SUCCESS) {
        state_ = state;
        // Windows wants each timeBeginPeriod matched by one timeEndPeriod with the same value.
        // Only a period begun by this very call is ended here; one left from an earlier start
        // stays.
        if (begun) timeEndPeriod(timer_resolution_);
        return ASE_HWMalfunction;
    }
    // Leaves the matching timeEndPeriod to Stop.
    if (begun) timer_period_begun_ = true;
    return ASE_OK;
}

ASIOError AsioIF::stop() {
    return Enter(DriverInitialized, [&] { return Stop(); });
}

// Moves the state back to DriverPrepared first, so that no further switch passes its state check,
// then stops the kernel, waits for switches already under way, and undoes what Start set up. The
// buffers stay, so start may follow again.
ASIOError AsioIF::Stop() {
    AsioDriverState state = state_;
    // One caller stops (the host and the crash filter may race).
    if (state < DriverRunning || !state_.compare_exchange_strong(state, DriverPrepared)) return ASE_InvalidMode;
    if (IoctlHandle(IOCTL_ASIO_STOP) != ERROR_SUCCESS) {
        // The kernel is still streaming, so the state is put back: switches pass again, and a
        // later stop can try once more.
        state_ = DriverRunning;
        return ASE_HWMalfunction;
    }
    // Must come before the caches are dropped, because a switch still under way could write the
    // time cache again after it was cleared.
    WaitForSwitchesInFlight();
    InvalidateCaches();
    if (notifier_.thread) SetThreadPriority(notifier_.thread, THREAD_PRIORITY_IDLE);
    if (timer_period_begun_) {
        timeEndPeriod(timer_resolution_);
        timer_period_begun_ = false;
    }
    return ASE_OK;
}

void AsioIF::WaitForSwitchesInFlight() {
    // The host may stop from inside its own callback; a callback that hangs
    // is not waited for without end.
    if (GetCurrentThreadId() == notifier_.thread_id.load()) return;
    // The first 1000 rounds only yield the processor, the next 1000 sleep 1 ms each, so the wait
    // gives up after something over a second and stop goes on.
    for (int spin = 0; spin < 2000 && switches_in_flight_.load() > 0; ++spin) Sleep(spin < 1000 ? 0 : 1);
}

// Queries ---------------------------------------------------------------------

ASIOError AsioIF::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
    return Enter(DriverInitialized, [&] { return GetChannels(numInputChannels, numOutputChannels); });
}

ASIOError AsioIF::GetChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
    if (!numInputChannels || !numOutputChannels) return ASE_InvalidParameter;
    // The cached counts are used only while streaming; in other states the kernel is asked each
    // time and the cache refreshed. An answer fetched before start therefore serves after it,
    // until stop clears the flag.
    if (!(channel_cache_valid_ && state_ == DriverRunning)) {
        // The kernel puts the outputs first: a reply of {8, 2} means 8 outputs and 2 inputs, so
        // the indices below are crossed on purpose.
        uint32_t reply[2] = {};
        const DWORD error = IoctlHandle(IOCTL_ASIO_GET_CHANNELS, reply, sizeof reply);
        if (error != ERROR_SUCCESS) return MapWin32ToAsioError(error);
        std::memcpy(channel_cache_, reply, sizeof reply);
        channel_cache_valid_ = true;
    }
    *numInputChannels = int32_t(channel_cache_[1]);
    *numOutputChannels = int32_t(channel_cache_[0]);
    return ASE_OK;
}

ASIOError AsioIF::getLatencies(int32_t* inputLatency, int32_t* outputLatency) {
    return Enter(DriverInitialized, [&] { return GetLatencies(inputLatency, outputLatency); });
}

ASIOError AsioIF::GetLatencies(int32_t* inputLatency, int32_t* outputLatency) {
    if (!inputLatency || !outputLatency) return ASE_InvalidParameter;
    // Here the input comes first, unlike in the reply with the channel counts.
    uint32_t reply[2] = {};
    const DWORD error = IoctlHandle(IOCTL_ASIO_GET_LATENCIES, reply, sizeof reply);
    if (error != ERROR_SUCCESS) return MapWin32ToAsioError(error);
    *inputLatency = int32_t(reply[0]);
    *outputLatency = int32_t(reply[1]);
    return ASE_OK;
}

ASIOError AsioIF::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity) {
    return Enter(DriverInitialized, [&] { return GetBufferSize(minSize, maxSize, preferredSize, granularity); });
}

ASIOError AsioIF::GetBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity) {
    if (!minSize || !maxSize || !preferredSize || !granularity) return ASE_InvalidParameter;
    // Follows the same rule as the channel counts: the cache answers only while streaming and is
    // dropped by stop.
    if (!(buffer_size_cache_valid_ && state_ == DriverRunning)) {
        AsioBufferSizeRange range{};
        const DWORD error = IoctlHandle(IOCTL_ASIO_GET_BUFFER_SIZE, &range, sizeof range);
        if (error != ERROR_SUCCESS) return MapWin32ToAsioError(error);
        buffer_size_cache_ = range;
        buffer_size_cache_valid_ = true;
    }
    *minSize = int32_t(buffer_size_cache_.MinSize);
    *maxSize = int32_t(buffer_size_cache_.MaxSize);
    *preferredSize = int32_t(buffer_size_cache_.Preferred);
    *granularity = int32_t(buffer_size_cache_.Granularity);
    return ASE_OK;
}

ASIOError AsioIF::canSampleRate(ASIOSampleRate sampleRate) {
    return Enter(DriverInitialized, [&] { return CanSampleRate(sampleRate); });
}

ASIOError AsioIF::CanSampleRate(ASIOSampleRate sampleRate) {
    uint32_t rate = 0;
    // A rate that no 32-bit word holds is answered like one the hardware cannot run at, without
    // asking the kernel. A fraction is dropped: 48000.7 is asked as 48000.
    if (!RateWord(sampleRate, &rate)) return ASE_NoClock;
    uint32_t can = 0;
    const DWORD error = IoctlWord(IOCTL_ASIO_CAN_SAMPLE_RATE, rate, &can, sizeof can);
    if (error != ERROR_SUCCESS) return MapWin32ToAsioError(error);
    // The request can succeed and still say no: the reply word carries the answer.
    return can ? ASE_OK : ASE_NoClock;
}

ASIOError AsioIF::getSampleRate(ASIOSampleRate* sampleRate) {
    return Enter(DriverInitialized, [&] { return GetSampleRate(sampleRate); });
}

ASIOError AsioIF::GetSampleRate(ASIOSampleRate* sampleRate) {
    if (!sampleRate) return ASE_InvalidParameter;
    uint32_t rate = 0;
    const DWORD error = IoctlHandle(IOCTL_ASIO_GET_SAMPLE_RATE, &rate, sizeof rate);
    if (error != ERROR_SUCCESS) return MapWin32ToAsioError(error);
    *sampleRate = ASIOSampleRate(rate);
    return ASE_OK;
}

ASIOError AsioIF::setSampleRate(ASIOSampleRate sampleRate) {
    return Enter(DriverInitialized, [&] { return SetSampleRate(sampleRate); });
}

ASIOError AsioIF::SetSampleRate(ASIOSampleRate sampleRate) {
    uint32_t rate = 0;
    if (!RateWord(sampleRate, &rate)) return ASE_NoClock;
    {
        // Dropped before the request, so GetSamplePosition stops answering from a record made at
        // the old rate. It stays dropped if the kernel refuses, which costs no more than a fresh
        // query.
        std::lock_guard guard(time_lock_);
        time_cache_valid_ = false;
    }
    // Each kernel error becomes ASE_NoClock here instead of going through the usual mapping.
    if (IoctlWord(IOCTL_ASIO_SET_SAMPLE_RATE, rate) != ERROR_SUCCESS) return ASE_NoClock;
    // Stored only after the kernel took the rate, so a refused one never becomes the preference
    // that Init and ClaimForChannels send along.
    WritePrefSampleRate(key_name_, rate);
    return ASE_OK;
}

ASIOError AsioIF::getClockSources(ASIOClockSource* clocks, int32_t* numSources) {
    return Enter(DriverInitialized, [&] { return GetClockSources(clocks, numSources); });
}

ASIOError AsioIF::GetClockSources(ASIOClockSource* clocks, int32_t* numSources) {
    if (!clocks || !numSources || *numSources <= 0) return ASE_InvalidParameter;
    // The kernel writes its records straight into the host's array, so both types must have the
    // same size.
    static_assert(sizeof(ASIOClockSource) == sizeof(AsioClockSourceRecord));
    const uint32_t count = uint32_t(*numSources);
    // Multiplied in 64 bits, since a large count would wrap in 32 and slip past the check below.
    const uint64_t bytes = uint64_t(count) * sizeof(ASIOClockSource);
    if (bytes > 0xFFFFFFFFu) return ASE_InvalidParameter;
    DWORD returned = 0;
    // The byte count that comes back, not the host's capacity, decides how many sources are
    // reported.
    const DWORD error = IoctlWord(IOCTL_ASIO_GET_CLOCK_SOURCES, count, clocks, DWORD(bytes), &returned);
    if (error != ERROR_SUCCESS) return MapWin32ToAsioError(error);
    *numSources = int32_t(returned / sizeof(ASIOClockSource));
    return ASE_OK;
}

// Fetches the clock list up to and including the wanted entry: for reference 3 it asks for 4
// records and looks at the last. Any failure answers false, which merely makes SetClockSource ask
// the kernel.
bool AsioIF::IsCurrentClockSource(int32_t reference) {
    if (reference < 0 || reference >= kClockSourceQueryLimit) return false;
    // Without the memory for the list the source is not known to be the
    // current one: the kernel is asked to select it.
    const size_t count = size_t(reference) + 1;
    // The nothrow form returns null, so a shortage ends in the test below and not in the slot's
    // ASE_NoMemory answer.
    const std::unique_ptr<AsioClockSourceRecord[]> records(new (std::nothrow) AsioClockSourceRecord[count]());
    if (!records) return false;
    const DWORD bytes = DWORD(count * sizeof(AsioClockSourceRecord));
    DWORD returned = 0;
    if (IoctlWord(IOCTL_ASIO_GET_CLOCK_SOURCES, uint32_t(count), records.get(), bytes, &returned) != ERROR_SUCCESS)
        return false;
    // The count is tested first: if only 3 records came back, entry 3 was not filled in and must
    // not be judged.
    return returned / sizeof(AsioClockSourceRecord) > uint32_t(reference) && records[size_t(reference)].IsCurrentSource;
}

ASIOError AsioIF::setClockSource(int32_t reference) {
    return Enter(DriverInitialized, [&] { return SetClockSource(reference); });
}

ASIOError AsioIF::SetClockSource(int32_t reference) {
    // Hosts select the source they found current when they start up. The
    // kernel refuses a selection that changes nothing, so it is not asked:
    // the choice stands and is stored as any other.
    if (IsCurrentClockSource(reference)) {
        WritePrefClockSource(key_name_, reference);
        return ASE_OK;
    }
    uint32_t reply[2] = {};
    // A negative reference goes out as a very large index, -1 as 0xFFFFFFFF, for the kernel to
    // refuse. The reply words are not used.
    const DWORD error = IoctlWord(IOCTL_ASIO_SET_CLOCK_SOURCE, uint32_t(reference), reply, sizeof reply);
    if (error != ERROR_SUCCESS) return MapWin32ToAsioError(error);
    WritePrefClockSource(key_name_, reference);
    return ASE_OK;
}

ASIOError AsioIF::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    return Enter(DriverInitialized, [&] { return GetSamplePosition(sPos, tStamp); });
}

ASIOError AsioIF::GetSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    if (!sPos || !tStamp) return ASE_InvalidParameter;
    {
        std::lock_guard guard(time_lock_);
        // While the cache holds, the host gets the position and time of the last record built for
        // it, without a kernel call. Both are copied under one lock, so they belong to the same
        // record.
        if (time_cache_valid_) {
            *sPos = time_cache_.timeInfo.samplePosition;
            *tStamp = time_cache_.timeInfo.systemTime;
            return ASE_OK;
        }
    }
    AsioSamplePosition reply{};
    const DWORD error = IoctlHandle(IOCTL_ASIO_GET_SAMPLE_POSITION, &reply, sizeof reply);
    if (error != ERROR_SUCCESS) return MapWin32ToAsioError(error);
    uint64_t position = reply.Position, time = reply.SystemTimeNs;
    // Only a fresh kernel reading is smoothed. Position and time are passed together and both may
    // be adjusted.
    smoothing_.Smooth(&position, &time);
    std::memcpy(sPos, &position, sizeof position);
    std::memcpy(tStamp, &time, sizeof time);
    return ASE_OK;
}

ASIOError AsioIF::getChannelInfo(ASIOChannelInfo* info) {
    return Enter(DriverInitialized, [&] { return GetChannelInfo(info); });
}

ASIOError AsioIF::GetChannelInfo(ASIOChannelInfo* info) {
    // The host's record is read (channel, isInput) and written back whole.
    if (!info || IsBadReadPtr(info, sizeof *info) || IsBadWritePtr(info, sizeof *info)) return ASE_InvalidParameter;
    // The record travels both ways in the output buffer: channel and direction go in with it, and
    // the kernel fills in the rest.
    AsioChannelInfoRecord record{};
    record.Channel = info->channel;
    record.IsInput = info->isInput;
    const DWORD error = IoctlHandle(IOCTL_ASIO_GET_CHANNEL_INFO, &record, sizeof record);
    if (error != ERROR_SUCCESS) return MapWin32ToAsioError(error);
    info->isActive = record.IsActive;
    info->channelGroup = record.ChannelGroup;
    info->type = record.Type;
    std::memcpy(info->name, record.Name, sizeof info->name);
    // The copy may fill the whole field, so the last byte is forced to zero for hosts that read it
    // as a string.
    info->name[sizeof info->name - 1] = '\0';
    return ASE_OK;
}

// Buffers ---------------------------------------------------------------------

// Claims the devices of the host's channels: each input info's stereo input
// entry, then each output info's, every id once. Runs inside a slot's entry,
// which answers for memory that runs out.
ASIOError AsioIF::ClaimForChannels(const ASIOBufferInfo* infos, int32_t count) {
    std::vector<uint32_t> ids;
    ids.reserve(size_t(count));
    // Two passes put the input devices before the output devices in the request, whatever order
    // the host mixed its infos in.
    for (int pass = 0; pass < 2; ++pass) {
        const bool inputs = pass == 0;
        const uint32_t entries = inputs ? device_list_->InputCount : device_list_->OutputCount;
        const auto* list =
            reinterpret_cast<const AsioDeviceEntry*>(uintptr_t(inputs ? device_list_->Inputs : device_list_->Outputs));
        for (int32_t i = 0; i < count; ++i) {
            if ((infos[i].isInput != 0) != inputs) continue;
            const int32_t channel = infos[i].channelNum;
            // An entry covers two channels: with 3 entries, channels 0 to 5 are accepted, channel
            // 5 falls in entry 2, and channel 6 is refused.
            if (channel < 0 || uint32_t(channel) / 2 >= entries || !list) return ASE_InvalidParameter;
            const uint32_t id = list[channel / 2].DeviceId;
            // Both channels of a pair, and a device used for input and output alike, lead to the
            // same id, which is listed once at its first use.
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
    }
    // Shares the layout of the open request, but the routine, cookie, priority and buffer size
    // stay zero.
    AsioOpenContextRequest header{};
    header.Client = client_;
    header.PrefSRate = ReadPrefSampleRate(key_name_);
    header.PrefCsrc = ReadPrefClockSource(key_name_);
    header.DeviceCount = uint32_t(ids.size());
    const std::vector<uint8_t> request = ContextRequest(header, ids.data(), header.DeviceCount);
    return MapWin32ToAsioError(Ioctl(IOCTL_ASIO_CLAIM_DEVICES, request.data(), DWORD(request.size()), nullptr, 0));
}

ASIOError AsioIF::createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                ASIOCallbacks* callbacks) {
    return Enter(DriverInitialized, [&] { return CreateBuffers(bufferInfos, numChannels, bufferSize, callbacks); });
}

ASIOError AsioIF::CreateBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                ASIOCallbacks* callbacks) {
    if (state_ > DriverInitialized) return ASE_InvalidMode;  // buffers exist: dispose them first
    if (!bufferInfos || numChannels <= 0 || !callbacks) return ASE_InvalidParameter;

    // Read once, so that the claim, its release and the kept monitors below all follow the same
    // decision.
    const bool dynamic = ClaimsByBuffers();
    if (dynamic) {
        const ASIOError claimed = ClaimForChannels(bufferInfos, numChannels);
        if (claimed != ASE_OK) return claimed;
    }
    // The claim made for these buffers is let go unless they come to be
    // (also when memory runs out on the way): the host will try again with
    // other channels or sizes, and its claim must not stand in the way.
    class ClaimForBuffers {
    public:
        ClaimForBuffers(AsioIF* object, bool held) : object_(object), held_(held) {}
        ~ClaimForBuffers() {
            if (held_) object_->IoctlHandle(IOCTL_ASIO_RELEASE_DEVICES);
        }
        // A copy would release the same claim a second time.
        ClaimForBuffers(const ClaimForBuffers&) = delete;
        ClaimForBuffers& operator=(const ClaimForBuffers&) = delete;
        void Keep() { held_ = false; }

    private:
        AsioIF* object_;
        bool held_;
    } claim(this, dynamic);
    std::vector<uint8_t> entries(size_t(numChannels) * sizeof(AsioBufferEntry));
    for (int32_t i = 0; i < numChannels; ++i) {
        // The two zeros are the half-buffer addresses, which the kernel writes into the same
        // block.
        AsioBufferEntry entry{bufferInfos[i].isInput, bufferInfos[i].channelNum, 0, 0};
        std::memcpy(entries.data() + size_t(i) * sizeof entry, &entry, sizeof entry);
    }
    const AsioBufferRequest request{client_, numChannels, bufferSize};
    const DWORD error =
        Ioctl(IOCTL_ASIO_CREATE_BUFFERS, &request, sizeof request, entries.data(), DWORD(entries.size()));
    if (error != ERROR_SUCCESS) return MapWin32ToAsioError(error);
    // From here on the claim lasts as long as the buffers, and DisposeBuffers releases it.
    claim.Keep();
    for (int32_t i = 0; i < numChannels; ++i) {
        AsioBufferEntry entry;
        std::memcpy(&entry, entries.data() + size_t(i) * sizeof entry, sizeof entry);
        bufferInfos[i].buffers[0] = reinterpret_cast<void*>(uintptr_t(entry.Half0));
        bufferInfos[i].buffers[1] = reinterpret_cast<void*>(uintptr_t(entry.Half1));
    }
    // A host without a message callback counts as one that does not take time info.
    time_info_supported_ =
        callbacks->asioMessage && callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1;
    // Set before the state, because the notification thread reads both: whoever sees
    // DriverPrepared or later must find the callbacks in place.
    callbacks_ = callbacks;
    state_ = DriverPrepared;
    // Runs only now because the devices these requests need were claimed a moment ago; with
    // devices listed in the settings there is no such delay.
    if (dynamic) MakeKeptInputMonitors();
    return ASE_OK;
}

ASIOError AsioIF::disposeBuffers() {
    return Enter(DriverInitialized, [&] { return DisposeBuffers(); });
}

ASIOError AsioIF::DisposeBuffers() {
    if (state_ < DriverPrepared) return ASE_InvalidMode;  // no buffers were prepared
    // Streaming must end before the kernel takes the buffers back. The answer is ignored, so
    // disposal goes on even if the stop fails.
    if (state_ == DriverRunning) stop();
    const DWORD error = IoctlHandle(IOCTL_ASIO_DISPOSE_BUFFERS);
    if (ClaimsByBuffers()) IoctlHandle(IOCTL_ASIO_RELEASE_DEVICES);
    // Cleared only after the stop, which has waited for callbacks under way.
    callbacks_ = nullptr;
    // The host has let its buffers go whatever the kernel answers (a card
    // that left took them already).
    if (state_ > DriverInitialized) state_ = DriverInitialized;
    // The host learns of the kernel's error, though the object is already back in
    // DriverInitialized and ready for new buffers.
    return MapWin32ToAsioError(error);
}

ASIOError AsioIF::controlPanel() {
    // Needs only the device list, so the panel can be opened before init or after init has failed.
    return Enter(DriverListRead, [&] { return RunControlPanel(this, ControlPanelCaller::Host); });
}

ASIOError AsioIF::future(int32_t selector, void* opt) {
    return Enter(DriverInitialized, [&] { return Future(selector, opt); });
}

ASIOError AsioIF::Future(int32_t selector, void* opt) {
    switch (selector) {
    case kAsioSetInputMonitor: return SetInputMonitor(opt);
    case kAsioCanInputMonitor:
    case kAsioCanTimeInfo: return ASE_SUCCESS;
    // The flag belongs to this object and stays set for its later calls.
    case kSelectorEnablePrivate: private_selectors_ = 1; return ASE_SUCCESS;
    case kSelectorGetChannelStates:
        if (!private_selectors_ || !opt) return ASE_InvalidParameter;
        return FutureResult(IoctlHandle(IOCTL_ASIO_GET_CHANNEL_STATES, opt, sizeof(AsioChannelStateTable)));
    case kSelectorWatchChannelStates: {
        // Unlike the selector above, a null opt is let through and reaches the kernel as address
        // 0.
        if (!private_selectors_) return ASE_InvalidParameter;
        uint8_t input[sizeof(AsioClientHandle) + sizeof(uint64_t)];
        // Widened to 64 bits so that the request has the same layout from a 32-bit host as from a
        // 64-bit one.
        const uint64_t address = uint64_t(uintptr_t(opt));
        std::memcpy(input, &client_, sizeof client_);
        std::memcpy(input + sizeof client_, &address, sizeof address);
        return FutureResult(Ioctl(IOCTL_ASIO_WATCH_CHANNEL_STATES, input, sizeof input, nullptr, 0));
    }
    default: return ASE_InvalidParameter;
    }
}

// Asked in every state: the kernel answers for an object that cannot be ready.
ASIOError AsioIF::outputReady() {
    // A failure of any kind becomes ASE_NotPresent, which in ASIO tells the host that the driver
    // makes no use of this call.
    return Enter(DriverCreated,
                 [&] { return IoctlHandle(IOCTL_ASIO_OUTPUT_READY) == ERROR_SUCCESS ? ASE_OK : ASE_NotPresent; });
}
