#pragma once
// The ASIO interface object: what a host creates through COM and drives
// through IASIO. It owns one handle of the ASIO kernel device and one kernel
// client, reads the device list the kernel maps into the process, opens the
// device context with the host's stored settings, and turns each IASIO call
// into one or two I/O controls. Buffer switches reach the host on the
// object's notification thread (notification_thread.cpp).
//
// Contract: host calls come on the host's threads, buffer switches on the
// notification thread, which reads the state and the callbacks that
// createBuffers and start set; the crash filter may call stop on any thread.
#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "asio_interface.h"
#include "com_base.h"
#include "host_settings.h"
#include "kernel_io.h"
#include "product_table.h"
#include "shared/asio_errors.h"
#include "shared/asio_wire.h"
#include "time_stamps.h"

// The object's states, in order: a slot that needs a state answers for any
// state before it without running.
enum AsioDriverState : int32_t {
    DriverCreated = 0,
    DriverDeviceOpen = 1,   // kernel device open
    DriverClientOpen = 2,   // kernel client opened
    DriverListRead = 3,     // device list read: the end of construction
    DriverInitialized = 4,  // context open, notification thread running
    DriverPrepared = 5,     // buffers created
    DriverRunning = 6,
};

// String-table ids of the texts getErrorMessage and init show.
enum AsioMessageId : uint32_t {
    IDS_ERR_CONNECT = 40000,
    IDS_ERR_CLIENT = 40001,
    IDS_ERR_DEVICE_LIST = 40002,
    IDS_ERR_NO_DEVICES = 40003,
    IDS_ERR_MEMORY = 40004,
    IDS_ERR_DEVICES_IN_USE = 40005,
    IDS_ASK_INVALID_SETTINGS = 40008,
    IDS_ASK_USED_BY_ASIO = 40009,
    IDS_ASK_USED_BY_MME = 40010,
};

// Windows errors of the kernel device as ASIO errors.
ASIOError MapWin32ToAsioError(DWORD error);
// The same for the future() selectors that reach the kernel: their success
// is ASE_SUCCESS, and they know fewer failures than the slots do.
ASIOError FutureResult(DWORD error);

class AsioIF final : public IASIO, public CUnknown {
public:
    // Constructs and opens the kernel side; a failed step leaves the object
    // with its last error set (init then answers false).
    AsioIF(IUnknown* outer, const ProductEntry& entry);
    ~AsioIF() override;

    // IUnknown through the owner.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID InterfaceId, PVOID* Object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // The product's class id (what hosts ask for) answers IASIO.
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object) override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    int32_t getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) override;
    ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) override;
    ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) override;
    ASIOError setClockSource(int32_t reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(int32_t selector, void* opt) override;
    ASIOError outputReady() override;

    AsioDriverState State() const { return state_.load(); }
    uint32_t LastError() const { return last_error_; }
    const ProductEntry& Entry() const { return entry_; }
    const AsioDeviceList* DeviceList() const { return device_list_; }
    const AsioHostSettings* Settings() const { return settings_; }
    const std::string& SettingsKeyName() const { return key_name_; }

    // The notification read's callback: a buffer switch for the object
    // that the payload's cookie names.
    static void OnBufferSwitch(const NotificationStamps* stamps, const AsioNotificationHeader* header,
                               const void* payload, DWORD payload_bytes);

private:
    // Notification thread (notification_thread.cpp).
    struct NotificationThread {
        HANDLE event = nullptr;  // auto-reset
        HANDLE thread = nullptr;
        std::atomic<DWORD> thread_id{0};
        HANDLE device = INVALID_HANDLE_VALUE;
        const void* request = nullptr;
        DWORD request_bytes = 0;
        DWORD result = ERROR_GEN_FAILURE;
        std::atomic<bool> taken{false};  // the starter has taken the thread's answer
        std::atomic<LONG> reads{0};      // notification requests alive
        NotificationRequest* requests[kNotificationReads] = {};
        bool terminated = false;  // ended from outside: its requests are orphans
    };
    DWORD StartNotificationThread(const void* request, DWORD request_bytes);
    static DWORD WINAPI NotificationThreadProc(LPVOID parameter);
    void ShutdownStreaming();
    void CloseNotificationThread();

    // The entry of every IASIO slot. A call before the object reached
    // `least` is answered `not_ready` without running the body. Running out
    // of memory ends here, at this one boundary, as the memory message and
    // `no_memory`: a host written against the published interface expects
    // an error code, never an exception. Every other exception passes on:
    // the platform ends a thread, and reports a broken rule, by unwinding it.
    template <typename Answer, typename Body>
    Answer Enter(AsioDriverState least, Answer not_ready, Answer no_memory, Body&& body) {
        if (state_.load() < least) return not_ready;
        try {
            return body();
        } catch (const std::bad_alloc&) {
            last_error_ = IDS_ERR_MEMORY;
            return no_memory;
        }
    }
    template <typename Body>
    ASIOError Enter(AsioDriverState least, Body&& body) {
        return Enter<ASIOError>(least, ASE_NotPresent, ASE_NoMemory, std::forward<Body>(body));
    }
    // The slots' bodies, run by their entries once the object is in the
    // state each needs (initialized; init's body checks its own).
    ASIOBool Init(void* sysHandle);
    ASIOError Start();
    ASIOError Stop();
    ASIOError GetChannels(int32_t* numInputChannels, int32_t* numOutputChannels);
    ASIOError GetLatencies(int32_t* inputLatency, int32_t* outputLatency);
    ASIOError GetBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity);
    ASIOError CanSampleRate(ASIOSampleRate sampleRate);
    ASIOError GetSampleRate(ASIOSampleRate* sampleRate);
    ASIOError SetSampleRate(ASIOSampleRate sampleRate);
    ASIOError GetClockSources(ASIOClockSource* clocks, int32_t* numSources);
    ASIOError SetClockSource(int32_t reference);
    ASIOError GetSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp);
    ASIOError GetChannelInfo(ASIOChannelInfo* info);
    ASIOError CreateBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                            ASIOCallbacks* callbacks);
    ASIOError DisposeBuffers();
    ASIOError Future(int32_t selector, void* opt);

    // Helpers of the slots.
    DWORD Ioctl(uint32_t function, const void* input, DWORD input_bytes, void* output, DWORD output_bytes,
                DWORD* returned = nullptr);
    DWORD IoctlHandle(uint32_t function, void* output = nullptr, DWORD output_bytes = 0);
    DWORD IoctlWord(uint32_t function, uint32_t word, void* output = nullptr, DWORD output_bytes = 0,
                    DWORD* returned = nullptr);
    DWORD ReadDeviceList();
    ASIOError ClaimForChannels(const ASIOBufferInfo* infos, int32_t count);
    // True when the clock list marks entry `reference` as the current one.
    bool IsCurrentClockSource(int32_t reference);
    // True when the host's devices are claimed by its buffers' channels
    // (the settings list none), so none are claimed before createBuffers.
    bool ClaimsByBuffers() const { return !settings_ || settings_->DeviceCount == 0; }
    ASIOError SetInputMonitor(const void* monitor);
    ASIOError KeepInputMonitor(const AsioInputMonitor& monitor);
    void MakeKeptInputMonitors();
    void InvalidateCaches();
    // After a stop: lets a buffer switch that passed its state check end, so
    // no callback reaches the host once stop has returned.
    void WaitForSwitchesInFlight();
    void ShowInitQuestionResult(DWORD error, bool* retry);

    uint32_t last_error_ = 0;
    HANDLE device_ = INVALID_HANDLE_VALUE;
    std::atomic<AsioDriverState> state_{DriverCreated};
    AsioClientHandle client_ = 0;
    ProductEntry entry_;
    uint32_t private_selectors_ = 0;
    const AsioDeviceList* device_list_ = nullptr;
    void* device_groups_ = nullptr;  // the setup dialog's group table; none until it is read
    std::atomic<ASIOCallbacks*> callbacks_{nullptr};
    std::atomic<int32_t> switches_in_flight_{0};  // OnBufferSwitch calls past their state check
    uint32_t time_info_supported_ = 0;
    void* host_window_ = nullptr;
    // Input monitoring set before buffers claimed the devices: the last
    // request for each output channel, made once createBuffers has claimed.
    std::vector<AsioInputMonitor> kept_monitors_;
    std::string key_name_;
    AsioHostSettings* settings_ = nullptr;
    NotificationThread notifier_;
    UINT timer_resolution_ = 1;
    bool timer_period_begun_ = false;

    // The last time record built for the host, and the caches of answers
    // that hold while streaming. The time cache is written on the
    // notification thread and read on host threads: under its lock.
    mutable std::mutex time_lock_;
    bool time_cache_valid_ = false;
    ASIOTime time_cache_{};
    TimeSmoothing smoothing_;
    bool buffer_size_cache_valid_ = false;
    AsioBufferSizeRange buffer_size_cache_{};
    bool channel_cache_valid_ = false;
    uint32_t channel_cache_[2] = {};  // outputs, inputs
};

// The live-object table: objects of this process that the crash filter
// stops. RegisterLiveDriver answers false when every slot is taken.
constexpr int kLiveDriverSlots = 16;
bool RegisterLiveDriver(AsioIF* object);
void UnregisterLiveDriver(AsioIF* object);
// True when `cookie` is the address of a registered object.
bool IsLiveDriver(const void* cookie);
// The unhandled-exception filter: stops every live object, then hands on.
LONG WINAPI DriverCrashFilter(PEXCEPTION_POINTERS exception);
