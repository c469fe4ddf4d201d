#pragma once
// Card properties as the control panel and the driver exchange them through
// the control device's four property codes (IOCTL_CARD_GET_PROPERTY and
// IOCTL_CARD_SET_PROPERTY, locked and unlocked; shared/card_control_wire.h):
// the property ids, the result codes, the request and reply headers and the
// payload records. Little-endian, packed as the offsets below say.
//
// Request: RequestHeader, then the property's payload (at most
// MaxPayloadBytes). Reply: ReplyHeader, then Length data bytes. Offsets of
// the payload records are payload offsets (request offset - 4); the data of
// a reply starts at reply offset 8.
//
// The records live in namespace CardProperty: the kernel's serial-bus code
// has a SpiTransferRequest of its own.
#include <cstddef>
#include <cstdint>

#include "shared/card_config.h"
#include "shared/clk_src_states.h"
#include "shared/product_info.h"

// Ids of the card properties. Get and set are separate branches over the
// same numbers; an id may exist in one branch only.
enum CardPropertyId : int32_t {
    pid_ClkSrc_GetStates = 8,  // get: TClkSrcStates
    pid_Chn_Exists = 11,       // set: ChnExists
    pid_Chn_GetState = 12,     // set: ChnState
    pid_PciCfg = 13,           // get and set: TPciCfg
    pid_Mem_Block = 14,        // get and set: MemBlock
    pid_Reg = 15,              // get and set: RegAccess
    pid_Unit_Words = 18,       // get: four words; set: UnitWord
    pid_HardwareId = 19,       // get: HardwareIdBytes
    pid_Reserved23 = 23,       // set: not done
    pid_Reserved25 = 25,
    pid_Reserved26 = 26,
    pid_ProductInfo = 32,            // get: PRODUCT_INFO
    pid_FwUpld_Start = 64,           // set: FwUpldBlock
    pid_FwUpld_Data = 65,            // set: FwUpldBlock
    pid_FwUpld_GetState = 66,        // get: FwUpldState
    pid_FwUpld_Stop = 67,            // set: one word
    pid_Card_Reload = 70,            // set
    pid_SpiDev_Reg = 72,             // set: SpiDevRegRequest
    pid_Codecs_ReInit = 73,          // set
    pid_Spi_Transfer = 74,           // set: SpiTransferRequest
    pid_Spi_Release = 75,            // set
    pid_PciCfg_Touch = 76,           // set
    pid_PciCfg_ApplyOverrides = 77,  // set
    pid_Route_GetPair = 78,          // set: PairRoutes
    pid_Route_SetPair = 79,          // set: PairRoutes
    pid_Route = 80,                  // get and set: RouteRequest
    pid_OutVolume = 81,              // get and set: VolumeRequest
    pid_Fpga_Reset = 82,             // set
    pid_Fpga_ReInit = 83,            // set
    pid_WcoVsync = 84,               // get and set: Switch
    pid_WcoVsyncFreq = 85,           // get and set: Frequency
    pid_Reserved100 = 100,           // set: failed
};

// The reply's Result. Properties 70, 82 and 83 answer CardInitCode values
// (shared/card_init_code.h) instead.
enum CardPropertyResult : int32_t {
    pr_Ok = 1,
    pr_BufferNotLocked = -1,  // the caller's data block could not be locked
    pr_InUse = -6,
    pr_NoFeature = -9,  // the card lacks the capability
    pr_NotDone = -10,   // unknown, payload or room too small, bad argument, nothing found
    pr_Failed = -11,
};

namespace CardProperty {

constexpr uint32_t MaxPayloadBytes = 268;  // the most the panel sends
constexpr uint32_t HardwareIdBytes = 512;
constexpr uint32_t MemBlockMaxWords = 64;
constexpr uint32_t SpiDataBytes = 128;

#pragma pack(push, 1)

struct RequestHeader {
    int32_t Id;  // CardPropertyId
};
static_assert(sizeof(RequestHeader) == 4);

struct ReplyHeader {
    int32_t Result;  // CardPropertyResult
    int32_t Length;  // data bytes after the header
};
static_assert(sizeof(ReplyHeader) == 8);
static_assert(offsetof(ReplyHeader, Result) == 0 && offsetof(ReplyHeader, Length) == 4);

// A channel pair of a stream group.
struct ChnAddress {
    uint32_t Group;      // only 0, the stereo group, is served
    uint32_t Direction;  // 0 input, 1 output
    uint32_t Channel;    // pair index in the group
};
static_assert(sizeof(ChnAddress) == 12);
static_assert(offsetof(ChnAddress, Direction) == 4 && offsetof(ChnAddress, Channel) == 8);

// pid_Chn_Exists: payload and reply; the reply sets Answer to 0.
struct ChnExists {
    ChnAddress Address;
    uint32_t Answer;
};
static_assert(sizeof(ChnExists) == 16 && offsetof(ChnExists, Answer) == 12);

// pid_Chn_GetState: payload and reply; the reply writes the fields from
// State on and leaves Address as the caller's buffer holds it.
struct ChnState {
    ChnAddress Address;
    uint32_t State;  // ChnState* below
    uint32_t Open;
    uint32_t Prepared;
    uint32_t Stopped;
    uint64_t Samples;      // moved since the pair was opened
    uint32_t ClockSource;  // id of its domain's current source
};
static_assert(sizeof(ChnState) == 40);
static_assert(offsetof(ChnState, State) == 12 && offsetof(ChnState, Open) == 16);
static_assert(offsetof(ChnState, Prepared) == 20 && offsetof(ChnState, Stopped) == 24);
static_assert(offsetof(ChnState, Samples) == 28 && offsetof(ChnState, ClockSource) == 36);

enum : uint32_t {
    ChnStateClosed = 0,
    ChnStateWdm = 1,             // opened by a WDM stream
    ChnStateAsio = 2,            // opened by the ASIO layer
    ChnStateAsioAllDevices = 3,  // by the ASIO layer with the all-devices marker
    ChnStateOpen = 4,            // open otherwise
};

struct MemBlock {
    uint32_t Window;  // memory range 0 or 1
    uint32_t Offset;  // bytes, a multiple of 4
    uint32_t Count;   // words, 0 to MemBlockMaxWords
    uint32_t Values[MemBlockMaxWords];
};
static_assert(sizeof(MemBlock) == 268);
static_assert(offsetof(MemBlock, Offset) == 4 && offsetof(MemBlock, Count) == 8);
static_assert(offsetof(MemBlock, Values) == 12);

struct RegAccess {
    int32_t Space;     // 0 the register shadows, 1 the first memory window directly
    uint32_t Address;  // byte offset in the first window
    uint32_t Value;
};
static_assert(sizeof(RegAccess) == 12);
static_assert(offsetof(RegAccess, Address) == 4 && offsetof(RegAccess, Value) == 8);

// pid_Unit_Words (set); the get answers UnitWordCount words.
constexpr uint32_t UnitWordCount = 4;
struct UnitWord {
    uint32_t Index;  // MIDI output record, below UnitWordCount
    int32_t Value;
};
static_assert(sizeof(UnitWord) == 8 && offsetof(UnitWord, Value) == 4);

struct FwUpldBlock {
    uint64_t Address;  // the caller's data block
    uint32_t Length;   // bytes
    uint32_t Error;    // written back in the reply
};
static_assert(sizeof(FwUpldBlock) == 16);
static_assert(offsetof(FwUpldBlock, Length) == 8 && offsetof(FwUpldBlock, Error) == 12);

struct FwUpldState {
    uint32_t State;     // 1 idle, 2 started, 3 receiving data, 4 erasing, 5 writing, 6 verifying, 7 done or failed
    uint32_t Error;     // FWUPLD_ERROR
    uint32_t Progress;  // percent
};
static_assert(sizeof(FwUpldState) == 12);
static_assert(offsetof(FwUpldState, Error) == 4 && offsetof(FwUpldState, Progress) == 8);

// pid_SpiDev_Reg: payload and, for a read, reply (Write not written).
struct SpiDevRegRequest {
    uint32_t Device;    // serial device; only 5 is served
    uint32_t Write;     // 1 write, 0 read
    uint32_t Bus;       // serial-bus select of the device: 2 for device 5
    uint32_t Register;  // low byte used
    uint32_t Value;     // low byte used
};
static_assert(sizeof(SpiDevRegRequest) == 20);
static_assert(offsetof(SpiDevRegRequest, Write) == 4 && offsetof(SpiDevRegRequest, Bus) == 8);
static_assert(offsetof(SpiDevRegRequest, Register) == 12 && offsetof(SpiDevRegRequest, Value) == 16);

// pid_Spi_Transfer: payload and reply (ReadData filled in). The data areas
// are 32-bit words sent and received most significant bit first; a last
// partial word has its bits in its low bits.
struct SpiTransferRequest {
    uint32_t Bus;        // serial-bus select
    uint32_t ReadBits;   // at most 8 x SpiDataBytes
    uint32_t WriteBits;  // at most 8 x SpiDataBytes
    uint8_t ReadData[SpiDataBytes];
    uint8_t WriteData[SpiDataBytes];
};
static_assert(sizeof(SpiTransferRequest) == 268);
static_assert(offsetof(SpiTransferRequest, ReadBits) == 4 && offsetof(SpiTransferRequest, WriteBits) == 8);
static_assert(offsetof(SpiTransferRequest, ReadData) == 12 && offsetof(SpiTransferRequest, WriteData) == 140);

// Output channel numbers: pair x 2 + side (0 left, 1 right).
struct RouteRequest {
    uint32_t Channel;
    uint32_t SourceType;
    uint32_t SourceChannel;
};
static_assert(sizeof(RouteRequest) == 12);
static_assert(offsetof(RouteRequest, SourceType) == 4 && offsetof(RouteRequest, SourceChannel) == 8);

struct VolumeRequest {
    uint32_t Channel;
    uint32_t Volume;  // 0 to 0x8000
};
static_assert(sizeof(VolumeRequest) == 8 && offsetof(VolumeRequest, Volume) == 4);

struct PairRoutes {
    uint32_t Pair;       // output pair index
    uint32_t Routes[4];  // left SourceType, left SourceChannel, right SourceType, right SourceChannel
};
static_assert(sizeof(PairRoutes) == 20 && offsetof(PairRoutes, Routes) == 4);

struct Switch {
    uint32_t On;  // non-zero: on
};
static_assert(sizeof(Switch) == 4);

struct Frequency {
    uint32_t Value;  // video-sync frequency value
};
static_assert(sizeof(Frequency) == 4);

#pragma pack(pop)

// Replies that carry records of their own.
static_assert(sizeof(TPciCfg) == 36 && sizeof(PRODUCT_INFO) == 20 && sizeof(TClkSrcStates) == 912);

}  // namespace CardProperty
