#pragma once
// The ASIO layer of the kernel driver: the ASIO device's handles and
// clients, the device records of the cards' stereo pairs, device contexts
// with their claimed devices, buffers and clocks, and the buffer-switch
// notifications.
//
// Contract: every request handler runs at PASSIVE_LEVEL in the requesting
// thread, inside the guarded region of the dispatch, after the common checks
// of its function (AsioIoctlSwitch): lengths checked in order, the client a
// live client of the requesting file object, referenced for the call, and
// the device context present (referenced) when the function needs one.
// Handlers answer a Windows error (AsioError, shared/asio_errors.h) and set
// call.ByteCount.
// Lock order: the client mutex of asio_client.cpp (opening and closing
// clients), a client's own lock (every request of the client), the context
// mutex, the driver mutex (taken inside the context mutex by
// SetupContextClocks and the clock selection), g_AsioMutex, then the spin
// locks: context list, one context, a handle's queue. A card that leaves is
// released under the driver mutex when the control device reloads it, so
// that path waits for no client lock: claims hold their cards meanwhile
// (the card's open-stream count), and a reload is refused while they do.
#include "card/card.h"
#include "dma/dma.h"
#include "nt/asio/asio_device.h"
#include "os/list.h"
#include "os/os.h"
#include "shared/asio_errors.h"
#include "shared/asio_wire.h"
#include "shared/card_config.h"
#include "wdm.h"

struct Channel;
struct ClockSource;
struct AsioClient;
struct AsioDeviceContext;
struct AsioDeviceRecord;

// The status a request completes with for a handler's error.
NTSTATUS AsioErrorToStatus(ULONG error);

// The ASIO layer's mutex (device records, the buffer-size views) for a scope.
class AsioMutexScope {
public:
    AsioMutexScope() { KeWaitForSingleObject(&g_AsioMutex, Executive, KernelMode, FALSE, nullptr); }
    ~AsioMutexScope() { KeReleaseMutex(&g_AsioMutex, FALSE); }
    AsioMutexScope(const AsioMutexScope&) = delete;
    AsioMutexScope& operator=(const AsioMutexScope&) = delete;
};

// The cards that have a card object, in card order (the instance list is
// sorted by card number); the caller holds what keeps the list still.
CardObject* FirstCard(CardInstance** cursor);
CardObject* NextCard(CardInstance** cursor);

// ---- handles and clients (asio_dispatch.cpp, asio_client.cpp) ----

// One per open handle of the ASIO device: the file object's FsContext.
struct AsioHandleContext {
    PFILE_OBJECT FileObject;
    LIST_ENTRY PendedReads;  // linked through Irp->Tail.Overlay.ListEntry
    KSPIN_LOCK Lock;
    IO_CSQ Csq;
};

enum AsioClientState : ULONG {
    ClientOpen = 1,
    ContextOpening = 2,
    ContextOpen = 3,
    ContextClosed = 4,
};
enum AsioClientMode : ULONG {
    DynamicAllocation = 1,
    ListedDevices = 2,
};
enum AsioRateState : ULONG {
    RateNone = 0,
    RateRemembered = 1,
    RateApplied = 2,
};

struct AsioDeviceSlot {
    AsioDeviceRecord* Record;
    PULONG Half[4];  // kernel addresses: left half 0, left half 1, right half 0, right half 1
    PULONG Ring;     // the channel's ring
    ULONG RingBytes;
    ULONG Flags;  // AsioSlot* below
};
static_assert(sizeof(AsioDeviceSlot) == 56, "a claimed slot is 56 bytes");
enum : ULONG {
    AsioSlotChannelOpen = 1u << 28,
    AsioSlotLeftActive = 1u << 29,
    AsioSlotRightActive = 1u << 30,
};

// Item data of the client list.
struct AsioClient {
    // Held by every request of the client (AsioClientLockScope), by its
    // close and by a leaving card's release of its devices: the fields below
    // change only under it. Outside the driver mutex and the context mutex,
    // inside the client mutex of asio_client.cpp.
    KMUTEX Lock;
    ULONG State;  // AsioClientState
    PEPROCESS OwnerProcess;
    PFILE_OBJECT FileObject;
    AsioHandleContext* HandleContext;
    PETHREAD OpeningThread[2];
    AsioClientHandle Handle;  // the id user mode holds; never a kernel address
    volatile ULONG Running;
    volatile ULONG Started;
    PVOID DeviceListMemory;
    ProcessMapping* DeviceListMapping;
    AsioDeviceContext* Context;  // null before IOCTL_ASIO_OPEN_CONTEXT and after its close
    ULONG ClockEntryCount;
    PULONG ClockEntryIndices;  // with the names behind them: count x 36 bytes in one block
    char (*ClockEntryNames)[32];
    PETHREAD NotificationThread;  // referenced from the context's open to its close
    ULONG64 Cookie;
    ULONG Priority;
    ULONG BufferSize;
    LONG PrefClockEntry;
    ULONG SampleRate;
    ULONG RateState;  // AsioRateState
    ULONG Mode;       // AsioClientMode
    ULONG EmuAsioFormat18;
    ULONG InputSlotCount, OutputSlotCount, BufferCount;
    AsioDeviceSlot* Slots;  // inputs first
    AsioDeviceSlot* InputSlots;
    AsioDeviceSlot* OutputSlots;
    ULONG StreamingCount;
    AsioDeviceSlot** StreamingSlots;
    Channel** StreamingChannels;
    ULONG CurrentBufferSize;
    ULONG BufferIndex;
    ULONG64 SamplePosition;
    LONG ServedHalves;        // the first member card's count of halves that the position stands for
    ULONG ServedHalvesKnown;  // 0 from the start until the first member's first switch
    // 1 once the uncarried inputs were silenced, when the member cards had
    // changed the pairs they carry SilencedChanges times; 0 from the start.
    ULONG UncarriedSilent;
    ULONG SilencedChanges;
    ULONG64 SwitchTime, ReportedTime, StartTime;
};

extern ListHead* g_AsioClientList;

// The client's own lock for a scope.
class AsioClientLockScope {
public:
    explicit AsioClientLockScope(AsioClient* client) : client_(client) {
        if (client_) KeWaitForSingleObject(&client_->Lock, Executive, KernelMode, FALSE, nullptr);
    }
    ~AsioClientLockScope() {
        if (client_) KeReleaseMutex(&client_->Lock, FALSE);
    }
    AsioClientLockScope(const AsioClientLockScope&) = delete;
    AsioClientLockScope& operator=(const AsioClientLockScope&) = delete;

private:
    AsioClient* client_;
};

// One request's view of the caller's buffers and its client, as the
// dispatch hands it to a handler.
struct AsioCall {
    PFILE_OBJECT File;
    const UCHAR* Input;  // the caller's own buffer (probed), null when none
    ULONG InputLength;
    UCHAR* Output;
    ULONG OutputLength;
    ULONG ByteCount;
    AsioClient* Client;          // referenced for the call, null for the functions without a handle
    AsioDeviceContext* Context;  // the client's context when the function needs one
};

NTSTATUS AsioDeviceControl(PIRP irp, PIO_STACK_LOCATION stack);
ULONG AsioIoctlSwitch(AsioCall& call, ULONG index);
bool IsAsioClient(AsioClientHandle handle);
AsioClient* FindAsioClient(PEPROCESS process, PFILE_OBJECT file);
ULONG AsioOpenClient(AsioCall& call);
ULONG AsioCloseClient(AsioClient* client, ULONG input_length);
// The live client with that id on that file object, referenced (null when
// none), and its release.
AsioClient* ReferenceAsioClient(AsioClientHandle handle, PFILE_OBJECT file);
void ReleaseAsioClient(AsioClient* client);
// CLEANUP: ends every client of the handle.
void AsioCloseFileClients(PFILE_OBJECT file);
// A card that leaves (stop, removal, FPGA reset): every client holding one
// of its devices loses its stream, buffers and claims, and its context
// forgets the card, before the card object goes.
void AsioReleaseCardClients(CardObject* card);

// ---- notifications (asio_notify.cpp) ----

// The READ branch: pends a notification read.
NTSTATUS AsioPendRead(PIRP irp, PIO_STACK_LOCATION stack);
// Completes every pended read of the handle with STATUS_CANCELLED and frees
// its AsioHandleContext.
void FlushAsioReadQueue(PFILE_OBJECT file);
void AsioHandleContextInit(AsioHandleContext* handle, PFILE_OBJECT file);
// The 32-bit emulation: right-justified 24-bit samples in 32-bit words (the
// only sample type it touches) shifted by 8 bits in half `half` of every
// side that carries a buffer: inputs left (to left-justified 32-bit
// integers) before the host reads them, outputs right before the card plays
// them.
constexpr LONG AsioSampleTypeInt32Lsb24 = 27;
enum class EmulationShift { kLeft, kRight };
void ShiftEmulatedHalves(AsioDeviceSlot* slots, ULONG count, ULONG half, ULONG samples, EmulationShift shift);
// Zeroes both halves of every buffered side of the claimed input devices
// whose pair the card's clock mode does not carry: the card writes nothing
// there (a mode change leaves the ring with its last recording), and the
// host is to hear silence.
void SilenceUncarriedInputs(AsioDeviceSlot* slots, ULONG count, ULONG samples);
// 1 when a record was produced. DISPATCH_LEVEL allowed; under the context's
// spin lock when called from the switch detection.
ULONG CompleteAsioNotification(AsioClient* client, ULONG buffer_index);

// ---- device records, groups, claims, channel states (asio_devices.cpp,
// asio_groups.cpp, asio_claims.cpp, asio_channel_states.cpp) ----

// Item data of the device-record list (64 bytes).
struct AsioDeviceRecord {
    CardObject* Card;
    ULONG DeviceId;
    ULONG Leaving;  // the card is going: no claim takes the record any more
    Channel* Pair;
    ULONG Input;         // 1 record device, 0 playback device
    ULONG FirstChannel;  // per direction over all cards: 0, 2, 4, ...
    LONG SampleType;
    ULONG BytesPerSample;
    ULONG DmaBytesPerSample;  // 4
    AsioClient* Owner;
    AsioDeviceSlot* Slot;
};
static_assert(sizeof(AsioDeviceRecord) == 64, "a device record is 64 bytes");
// ListFindByKey key of (input, first channel): the two words at this offset.
constexpr ULONG AsioRecordKeyOffset = offsetof(AsioDeviceRecord, Input);
static_assert(offsetof(AsioDeviceRecord, FirstChannel) == AsioRecordKeyOffset + 4);

extern ListHead* g_AsioDeviceRecords;
extern volatile LONG g_AsioInputChannels;   // 2 x input records
extern volatile LONG g_AsioOutputChannels;  // 2 x output records

// The high 16 bits of every device id.
constexpr ULONG AsioDeviceIdTag = 0x4B34;

ULONG RegisterCardAsioDevices(CardObject* card);
void RemoveCardAsioDevices(CardObject* card);
ULONG FindClientDevice(AsioClient* client, ULONG channel, bool use_slots, ULONG input, AsioDeviceRecord** record,
                       AsioDeviceSlot** slot);
// The claim of `count` ids for the client (IOCTL_ASIO_CLAIM_DEVICES and the
// claim step of IOCTL_ASIO_OPEN_CONTEXT): request fields copied by the caller.
ULONG AsioClaimDevices(AsioClient* client, const AsioOpenContextRequest& request, const ULONG* ids);
ULONG AsioReleaseDevices(AsioClient* client);
ULONG AsioGetChannelStates(AsioClient* client, AsioChannelStateTable* table);
ULONG AsioWatchChannelStates(AsioDeviceContext* context, ULONG64 user_address);
ULONG AsioGetDeviceListHandler(AsioCall& call);       // 0x802
ULONG AsioGetGroupCountHandler(AsioCall& call);       // 0x814
ULONG AsioGetGroupHandler(AsioCall& call);            // 0x815
ULONG AsioGetGroupMembersHandler(AsioCall& call);     // 0x816
ULONG AsioGetBufferSizeListHandler(AsioCall& call);   // 0x817
ULONG AsioClaimDevicesHandler(AsioCall& call);        // 0x819
ULONG AsioReleaseDevicesHandler(AsioCall& call);      // 0x81A
ULONG AsioGetChannelStatesHandler(AsioCall& call);    // 0x81B
ULONG AsioWatchChannelStatesHandler(AsioCall& call);  // 0x81C
// Frees the client's device table and its mapping (client close).
void AsioReleaseDeviceList(AsioClient* client);
// The ids of an open-context or claim request lie in its buffer (at least
// 48 + 4n bytes, in 64 bits; else 195) and are no more than the device
// records (else 55): 0, 195 or 55.
ULONG AsioCheckDeviceIds(const AsioCall& call, ULONG n);
// Lets a claimed record whose card left go, once its owner released it.
void AsioReleaseGoneRecord(AsioDeviceRecord* record);
// Fills the context's watched channel-state buffer (under its watch mutex).
void AsioRefreshWatchedStates(AsioDeviceContext* context);

// ---- device contexts, buffers, streaming (asio_context.cpp,
// asio_buffers.cpp, asio_stream.cpp, asio_queries.cpp) ----

struct AsioClockEntry {
    ULONG Index;
    ClockSource* Source;  // none for entry 0
    char Name[32];
    ULONG Variant;  // 0 unsynced, 1 synced
};
static_assert(sizeof(AsioClockEntry) == 56, "a clock entry is 56 bytes");

// Item data of the context list (g_AsioContextList).
struct AsioDeviceContext {
    AsioClient* Owner;
    PKMUTEX Mutex;
    ULONG Mapped;
    ULONG MemberCount;
    CardObject* Members[MaxCards];
    // Switch detection, guarded by Lock.
    ULONG Switched[MaxCards];
    ULONG SwitchedHalf[MaxCards];   // the half of the card's latest switch
    LONG SwitchedServed[MaxCards];  // the card's count of served halves at that switch
    ULONG SwitchedCount;
    ULONG Starting;
    TCardConfig Settings[MaxCards];
    ProcessMapping* Views[MaxCards][ProcessMappingSlots];
    PKSPIN_LOCK Lock;           // own block, tag "SLCK"
    volatile LONG DisarmCount;  // 0 armed; created 1
    ULONG ClockEntryCount;
    AsioClockEntry* CurrentEntry;
    AsioClockEntry** ClockEntries;
    ULONG UnsyncedListed, SyncBusListed, SyncBusRole, ClocksSetUp;
    ULONG Rate;
    volatile ULONG RateChanged;
    ULONG NewRate;
    PMDL WatchMdl;
    PVOID WatchAddress;
    PKMUTEX WatchMutex;
    ULONG ChannelCount;
    Channel* Channels[2 * 256];
};

extern volatile LONG g_AsioLiveContexts;

AsioDeviceContext* CreateAsioDeviceContext(AsioClient* client);
void DestroyAsioDeviceContext(PVOID context);  // the context list's release routine
ULONG AsioCloseContext(AsioClient* client);
ULONG AsioDisposeBuffers(AsioClient* client);
ULONG AsioStop(AsioClient* client);
LONG AsioSampleTypeOf(Channel* channel, PULONG bytes_per_sample);
// Channels per direction: with claimed devices 2 x slots, else 2 x the
// device records.
void AsioGetChannelCounts(AsioClient* client, PULONG inputs, PULONG outputs);
ULONG AsioOpenContextHandler(AsioCall& call);        // 0x803
ULONG AsioCloseContextHandler(AsioCall& call);       // 0x804
ULONG AsioGetChannelsHandler(AsioCall& call);        // 0x805
ULONG AsioGetBufferSizeHandler(AsioCall& call);      // 0x806
ULONG AsioGetLatenciesHandler(AsioCall& call);       // 0x807
ULONG AsioGetSamplePositionHandler(AsioCall& call);  // 0x80D
ULONG AsioGetChannelInfoHandler(AsioCall& call);     // 0x80E
ULONG AsioCreateBuffersHandler(AsioCall& call);      // 0x80F
ULONG AsioDisposeBuffersHandler(AsioCall& call);     // 0x810
ULONG AsioStartHandler(AsioCall& call);              // 0x811
ULONG AsioStopHandler(AsioCall& call);               // 0x812
ULONG AsioSetInputMonitorHandler(AsioCall& call);    // 0x813
ULONG AsioOutputReadyHandler(AsioCall& call);        // 0x818

// ---- clocks and rates (asio_clock_entries.cpp, asio_rates.cpp) ----

ULONG BuildClockEntries(AsioDeviceContext* context);
void FreeClockEntries(AsioDeviceContext* context);
ULONG BuildClockSourceList(AsioClient* client);
void FreeClockSourceList(AsioClient* client);
LONG SetupContextClocks(AsioDeviceContext* context, LONG preferred, ULONG count, Channel* const* channels);
ClockSource* AsioContextGetMasterClock(AsioDeviceContext* context);
ULONG ContextCanSampleRate(AsioDeviceContext* context, ULONG rate);
ULONG ContextGetSampleRate(AsioDeviceContext* context, PULONG synced);
ULONG ContextSetSampleRate(AsioDeviceContext* context, ULONG rate);
ULONG AsioCanSampleRateHandler(AsioCall& call);    // 0x808
ULONG AsioGetSampleRateHandler(AsioCall& call);    // 0x809
ULONG AsioSetSampleRateHandler(AsioCall& call);    // 0x80A
ULONG AsioGetClockSourcesHandler(AsioCall& call);  // 0x80B
ULONG AsioSetClockSourceHandler(AsioCall& call);   // 0x80C
