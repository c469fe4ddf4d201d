#pragma once
// The records the ASIO driver and the ASIO kernel device exchange: I/O
// control codes, request and reply records, and the notification a pended
// read completes with. Little-endian, packed as the offsets below say.
#include <cstddef>
#include <cstdint>

// I/O control codes: device type 0xC216, the sender's access bits, the
// function, METHOD_NEITHER. The driver looks at the function only.
constexpr uint32_t AsioDeviceType = 0xC216;
constexpr uint32_t AsioFunctionBase = 0x800;
constexpr uint32_t AsioFunctionCount = 29;
constexpr uint32_t AsioIoctl(uint32_t function, uint32_t access) {
    return AsioDeviceType << 16 | access << 14 | function << 2 | 3;
}
constexpr uint32_t AsioFunctionOf(uint32_t code) { return (code >> 2) & 0xFFF; }

enum AsioFunction : uint32_t {
    IOCTL_ASIO_OPEN_CLIENT = 0x800,
    IOCTL_ASIO_CLOSE_CLIENT = 0x801,
    IOCTL_ASIO_GET_DEVICE_LIST = 0x802,
    IOCTL_ASIO_OPEN_CONTEXT = 0x803,
    IOCTL_ASIO_CLOSE_CONTEXT = 0x804,
    IOCTL_ASIO_GET_CHANNELS = 0x805,
    IOCTL_ASIO_GET_BUFFER_SIZE = 0x806,
    IOCTL_ASIO_GET_LATENCIES = 0x807,
    IOCTL_ASIO_CAN_SAMPLE_RATE = 0x808,
    IOCTL_ASIO_GET_SAMPLE_RATE = 0x809,
    IOCTL_ASIO_SET_SAMPLE_RATE = 0x80A,
    IOCTL_ASIO_GET_CLOCK_SOURCES = 0x80B,
    IOCTL_ASIO_SET_CLOCK_SOURCE = 0x80C,
    IOCTL_ASIO_GET_SAMPLE_POSITION = 0x80D,
    IOCTL_ASIO_GET_CHANNEL_INFO = 0x80E,
    IOCTL_ASIO_CREATE_BUFFERS = 0x80F,
    IOCTL_ASIO_DISPOSE_BUFFERS = 0x810,
    IOCTL_ASIO_START = 0x811,
    IOCTL_ASIO_STOP = 0x812,
    IOCTL_ASIO_SET_INPUT_MONITOR = 0x813,
    IOCTL_ASIO_GET_GROUP_COUNT = 0x814,
    IOCTL_ASIO_GET_GROUP = 0x815,
    IOCTL_ASIO_GET_GROUP_MEMBERS = 0x816,
    IOCTL_ASIO_GET_BUFFER_SIZE_LIST = 0x817,
    IOCTL_ASIO_OUTPUT_READY = 0x818,
    IOCTL_ASIO_CLAIM_DEVICES = 0x819,
    IOCTL_ASIO_RELEASE_DEVICES = 0x81A,
    IOCTL_ASIO_GET_CHANNEL_STATES = 0x81B,
    IOCTL_ASIO_WATCH_CHANNEL_STATES = 0x81C,
};

// Opaque to user mode: an id the driver maps back to a live client of the
// requesting handle.
typedef uint64_t AsioClientHandle;

#pragma pack(push, 1)

struct AsioDeviceListRequest {
    AsioClientHandle Client;
    uint32_t Rebuild;  // 0: the existing table when there is one
};
static_assert(sizeof(AsioDeviceListRequest) == 12);

// The device table mapped read-only into the client's process.
struct AsioDeviceEntry {
    uint32_t Direction;  // 0 input, 1 output
    uint32_t DeviceId;
    uint64_t Reserved0;
    uint32_t ChannelCount;  // 2
    uint32_t Reserved1;
    char Name[32];
};
static_assert(sizeof(AsioDeviceEntry) == 56);
static_assert(offsetof(AsioDeviceEntry, DeviceId) == 4 && offsetof(AsioDeviceEntry, ChannelCount) == 16);
static_assert(offsetof(AsioDeviceEntry, Name) == 24);

struct AsioDeviceList {
    uint32_t InputCount;
    uint32_t OutputCount;
    uint64_t Inputs;   // user address of the input entries
    uint64_t Outputs;  // user address of the output entries
    // AsioDeviceEntry inputs, then outputs
};
static_assert(sizeof(AsioDeviceList) == 24);

struct AsioDeviceGroup {
    uint32_t MemberCount;
    char Name[64];
};
static_assert(sizeof(AsioDeviceGroup) == 68);

struct AsioBufferSizeList {
    uint32_t EntryCount;
    uint64_t Entries;  // user address, 0 when none
    uint32_t MinSize;
    uint32_t MaxSize;
};
static_assert(sizeof(AsioBufferSizeList) == 20);
static_assert(offsetof(AsioBufferSizeList, Entries) == 4 && offsetof(AsioBufferSizeList, MinSize) == 12);

constexpr uint32_t AsioStatePairs = 256;
struct AsioChannelStateTable {
    uint32_t Summary;  // 2 when a state changed by this fill, else 1
    uint32_t Inputs[2 * AsioStatePairs];
    uint32_t Outputs[2 * AsioStatePairs];
};
static_assert(sizeof(AsioChannelStateTable) == 4100);
static_assert(offsetof(AsioChannelStateTable, Outputs) == 2052);

struct AsioOpenContextRequest {
    AsioClientHandle Client;
    uint64_t NotificationRoutine;  // must be non-zero; never called by the driver
    uint64_t Cookie;
    uint32_t Priority;    // 0..31
    uint32_t BufferSize;  // preferred samples, 1 = automatic
    uint32_t PrefSRate;
    int32_t PrefCsrc;  // preferred clock entry, -1 none
    uint32_t EmuAsioFormat18;
    uint32_t DeviceCount;  // n
    // uint32_t DeviceIds[n]
};
static_assert(sizeof(AsioOpenContextRequest) == 48);
static_assert(offsetof(AsioOpenContextRequest, Cookie) == 16 && offsetof(AsioOpenContextRequest, Priority) == 24);
static_assert(offsetof(AsioOpenContextRequest, PrefCsrc) == 36 && offsetof(AsioOpenContextRequest, DeviceCount) == 44);
constexpr uint32_t AsioOpenContextMinimum = 52;

struct AsioBufferSizeRange {
    uint32_t MinSize;
    uint32_t MaxSize;
    uint32_t Preferred;
    uint32_t Granularity;
};
static_assert(sizeof(AsioBufferSizeRange) == 16);

struct AsioSamplePosition {
    uint64_t Position;
    uint64_t SystemTimeNs;  // when the position was reached (its own switch)
};
static_assert(sizeof(AsioSamplePosition) == 16);

// ASIOChannelInfo of the host interface, then the device id.
struct AsioChannelInfoRecord {
    int32_t Channel;
    int32_t IsInput;
    int32_t IsActive;
    int32_t ChannelGroup;
    int32_t Type;
    char Name[32];
    uint32_t DeviceId;
};
static_assert(sizeof(AsioChannelInfoRecord) == 56);
static_assert(offsetof(AsioChannelInfoRecord, Name) == 20 && offsetof(AsioChannelInfoRecord, DeviceId) == 52);

struct AsioBufferRequest {
    AsioClientHandle Client;
    int32_t ChannelCount;
    int32_t BufferSize;
};
static_assert(sizeof(AsioBufferRequest) == 16);

struct AsioBufferEntry {
    int32_t IsInput;
    int32_t Channel;
    uint64_t Half0;  // user addresses of the two halves
    uint64_t Half1;
};
static_assert(sizeof(AsioBufferEntry) == 24);

struct AsioInputMonitorRequest {
    AsioClientHandle Client;
    uint64_t Monitor;  // user address of the host's ASIOInputMonitor
};
static_assert(sizeof(AsioInputMonitorRequest) == 16);

struct AsioInputMonitor {
    int32_t Input;
    int32_t Output;
    int32_t Gain;
    int32_t State;
    int32_t Pan;
};
static_assert(sizeof(AsioInputMonitor) == 20);

// ASIOClockSource of the host interface.
struct AsioClockSourceRecord {
    int32_t Index;
    int32_t AssociatedChannel;
    int32_t AssociatedGroup;
    int32_t IsCurrentSource;
    char Name[32];
};
static_assert(sizeof(AsioClockSourceRecord) == 48);

// A notification read: the header, then the notification.
constexpr uint32_t AsioNotificationKind = 0x00040005;
struct AsioNotificationHeader {
    uint32_t Kind;
    uint32_t PayloadSize;  // room at pend time; 44 when completed
    uint64_t RequestTag;   // 0 in the completed record
};
static_assert(sizeof(AsioNotificationHeader) == 16);

struct AsioNotification {
    AsioClientHandle Client;
    uint32_t BufferIndex;
    uint64_t Cookie;
    uint32_t SampleRate;
    uint32_t RateChanged;
    uint64_t SamplePosition;
    uint64_t SystemTimeNs;  // when the position was reached (its own switch)
};
static_assert(sizeof(AsioNotification) == 44);
static_assert(offsetof(AsioNotification, Cookie) == 12 && offsetof(AsioNotification, SampleRate) == 20);
static_assert(offsetof(AsioNotification, SamplePosition) == 28 && offsetof(AsioNotification, SystemTimeNs) == 36);

struct AsioNotificationRead {
    AsioNotificationHeader Header;
    AsioNotification Notification;
};
static_assert(sizeof(AsioNotificationRead) == 60);

#pragma pack(pop)
