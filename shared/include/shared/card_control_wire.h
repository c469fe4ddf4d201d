#pragma once
// The control device's I/O controls as user mode sends them: the codes
// (device type 0xC211, read and write access), the version reply, the
// shared-memory block descriptor and the register-window request.
// Little-endian, packed as the offsets below say.
#include <cstddef>
#include <cstdint>

constexpr uint32_t CardControlDeviceType = 0xC211;
constexpr uint32_t CardMethodBuffered = 0;
constexpr uint32_t CardMethodOutDirect = 2;
constexpr uint32_t CardControlCode(uint32_t function, uint32_t method) {
    return CardControlDeviceType << 16 | 3u << 14 | function << 2 | method;
}

enum CardControlIoctl : uint32_t {
    IOCTL_CARD_GET_VERSION = CardControlCode(0x800, CardMethodBuffered),
    IOCTL_CARD_CONFIGURABLE = CardControlCode(0x802, CardMethodBuffered),
    IOCTL_CARD_GET_CONFIG = CardControlCode(0x803, CardMethodBuffered),
    IOCTL_CARD_SET_CONFIG = CardControlCode(0x804, CardMethodBuffered),
    IOCTL_CARD_REFRESH_HARDWARE = CardControlCode(0x808, CardMethodBuffered),
    IOCTL_CARD_ALLOC_SHARED = CardControlCode(0x809, CardMethodBuffered),
    IOCTL_CARD_FREE_SHARED = CardControlCode(0x80A, CardMethodBuffered),
    IOCTL_CARD_READ_SHARED = CardControlCode(0x80B, CardMethodOutDirect),
    IOCTL_CARD_WRITE_SHARED = CardControlCode(0x80C, CardMethodOutDirect),
    IOCTL_CARD_MAP_REGISTERS = CardControlCode(0x80D, CardMethodBuffered),
    IOCTL_CARD_UNMAP_REGISTERS = CardControlCode(0x80E, CardMethodBuffered),
    IOCTL_CARD_HANDLER_0 = CardControlCode(0x810, CardMethodOutDirect),
    IOCTL_CARD_HANDLER_1 = CardControlCode(0x811, CardMethodOutDirect),
    IOCTL_CARD_GET_PROPERTY = CardControlCode(0x812, CardMethodOutDirect),
    IOCTL_CARD_SET_PROPERTY = CardControlCode(0x813, CardMethodOutDirect),
    IOCTL_CARD_HANDLER_4 = CardControlCode(0x814, CardMethodOutDirect),
    IOCTL_CARD_HANDLER_5 = CardControlCode(0x815, CardMethodOutDirect),
    IOCTL_CARD_HANDLER_6 = CardControlCode(0x816, CardMethodOutDirect),
    IOCTL_CARD_HANDLER_7 = CardControlCode(0x817, CardMethodOutDirect),
    IOCTL_CARD_GET_PROPERTY_UNLOCKED = CardControlCode(0x818, CardMethodOutDirect),
    IOCTL_CARD_SET_PROPERTY_UNLOCKED = CardControlCode(0x819, CardMethodOutDirect),
};
static_assert(IOCTL_CARD_GET_VERSION == 0xC211E000 && IOCTL_CARD_REFRESH_HARDWARE == 0xC211E020);
static_assert(IOCTL_CARD_READ_SHARED == 0xC211E02E && IOCTL_CARD_UNMAP_REGISTERS == 0xC211E038);
static_assert(IOCTL_CARD_HANDLER_0 == 0xC211E042 && IOCTL_CARD_SET_PROPERTY_UNLOCKED == 0xC211E066);

// The version reply: minor 33, major 4.
constexpr uint8_t CardControlVersionMinor = 0x21;
constexpr uint8_t CardControlVersionMajor = 0x04;

#pragma pack(push, 1)

// A block of DMA-capable memory shared by the card, the driver and the
// process that allocated it. BlockId and OwnerId are the driver's opaque
// names for its list entry and the owner process; callers hand them back
// unchanged.
struct SharedBlockDescriptor {
    uint64_t Reserved0;
    uint32_t Size;            // bytes (in for the allocation)
    uint64_t UserAddress;     // the block in the owner process (out)
    uint64_t LogicalAddress;  // its bus address for the card's DMA (out)
    uint64_t Reserved1;
    uint64_t BlockId;
    uint64_t OwnerId;
};
static_assert(sizeof(SharedBlockDescriptor) == 52);
static_assert(offsetof(SharedBlockDescriptor, Size) == 8 && offsetof(SharedBlockDescriptor, UserAddress) == 12);
static_assert(offsetof(SharedBlockDescriptor, LogicalAddress) == 20 && offsetof(SharedBlockDescriptor, BlockId) == 36);
static_assert(offsetof(SharedBlockDescriptor, OwnerId) == 44);

// A read or write of a shared block: the descriptor, then the range.
struct SharedBlockTransfer {
    SharedBlockDescriptor Block;
    uint32_t Offset;  // bytes into the block
    uint32_t Length;  // bytes to copy
};
static_assert(sizeof(SharedBlockTransfer) == 60 && offsetof(SharedBlockTransfer, Offset) == 52);

struct RegisterWindowRequest {
    uint32_t Reserved;
    uint32_t Index;  // the card's memory range, 0 or 1
};
static_assert(sizeof(RegisterWindowRequest) == 8);

#pragma pack(pop)
