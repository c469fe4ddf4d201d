#pragma once
// The product record of a card, as identification and the card object fill
// it. Crosses to user mode in the "ProductInfo" state value and at the head
// of TCardConfig.
#include <cstddef>
#include <cstdint>

struct PRODUCT_INFO {
    uint32_t VID;      // PCI vendor id, four ASCII hex digits, least significant first
    uint32_t PID;      // PCI device id, likewise: the card's device-type code
    uint32_t RID;      // PCI revision, two ASCII hex digits (least significant first), two zero bytes
    uint32_t BID;      // FPGA build: card register 63 as read when the card object is made
    uint32_t HwFlags;  // HwFlag* below
};
static_assert(sizeof(PRODUCT_INFO) == 20);
static_assert(offsetof(PRODUCT_INFO, VID) == 0);
static_assert(offsetof(PRODUCT_INFO, PID) == 4);
static_assert(offsetof(PRODUCT_INFO, RID) == 8);
static_assert(offsetof(PRODUCT_INFO, BID) == 12);
static_assert(offsetof(PRODUCT_INFO, HwFlags) == 16);

// A product-record code: the value's `digits` upper-case hexadecimal digits
// as ASCII characters, last digit first, in one little-endian word.
constexpr uint32_t ProductRecordCode(uint32_t value, int digits) {
    uint32_t code = 0;
    for (int i = 0; i < digits; ++i) code |= uint32_t("0123456789ABCDEF"[(value >> (4 * i)) & 15]) << (8 * i);
    return code;
}
// A card model's device-type code (PID): its PCI device id's four digits.
constexpr uint32_t DeviceTypeCode(uint16_t pci_device_id) { return ProductRecordCode(pci_device_id, 4); }

// The card's PCI identifiers (build settings).
inline constexpr uint16_t CardPciVendorId = 0x1D1F;
inline constexpr uint16_t CardPciDeviceIdA = 0x4B34;
inline constexpr uint16_t CardPciDeviceIdB = 0x4B35;

enum : uint32_t {
    HwFlagNoFloat = 0x0001,       // no 32-bit float sample format
    HwFlagMixer64Mask = 0x7000,   // all three set: the variant with a 64-word mixer table
    HwFlagVideoSyncWco = 0x8000,  // the word-clock output can follow a video sync
};
