// Identification of a card from its PCI configuration space.
#include "card/pci_config.h"
#include "nt/driver/device_start.h"
#include "shared/product_info.h"

namespace {

// Reads a card's 256 configuration bytes, turns the ids into product-record codes and looks them
// up in a fixed table. Vendor and device decide whether the card is supported; the revision only
// picks the row. An unlisted revision therefore still returns success, told apart by IdentResult
// alone.
constexpr ULONG DeviceIdMarkerBits = 0x9000;  // bits 15 and 12
constexpr ULONG DeviceIdVariantBit = 0x1000;
constexpr ULONG VariantHwFlags = 0x7000;

struct IdentRow {
    ULONG Vendor, Device, Revision;  // product-record codes
    ULONG HwFlags;
    PCWSTR DisplayName;
};

constexpr ULONG VendorCode = ProductRecordCode(CardPciVendorId, 4);
// The lookup compares these with ProductRecordCode(device, 4), so both helpers must give equal
// codes for one id.
constexpr ULONG DeviceCodeA = DeviceTypeCode(CardPciDeviceIdA);
constexpr ULONG DeviceCodeB = DeviceTypeCode(CardPciDeviceIdB);
constexpr ULONG RevisionCode(ULONG revision) { return ProductRecordCode(revision, 2); }

// Order matters: a pair's first row serves its unlisted revisions, so device A at revision 0x0B
// gets flags 0x0001, not 0x8001.
constexpr IdentRow IdentTable[] = {
    {VendorCode, DeviceCodeA, RevisionCode(0x09), 0x0001, u"Nixora K4"},
    {VendorCode, DeviceCodeB, RevisionCode(0x06), 0x0000, u"Nixora K4"},
    {VendorCode, DeviceCodeA, RevisionCode(0x0A), 0x8001, u"Nixora K4"},
    {VendorCode, DeviceCodeB, RevisionCode(0x07), 0x8000, u"Nixora K4"},
};

}  // namespace

NTSTATUS pcipnp_GetDeviceType(PDEVICE_OBJECT pdo, InitStatus* status) {
    PAGED_CODE();
    if (!status) return STATUS_INVALID_PARAMETER;
    UCHAR config[256];
    NTSTATUS result = PciCfg_Access(pdo, PciCfgRead, config, 0, sizeof config);
    if (!NT_SUCCESS(result)) return result;

    const ULONG vendor = config[0] | ULONG(config[1]) << 8;
    ULONG device = config[2] | ULONG(config[3]) << 8;
    const ULONG revision = config[8];
    ULONG marker = 0;
    // Both bits must be set: 0x9123 is looked up as 0x8123 and gains 0x7000, while 0x8123 itself
    // gains nothing.
    if ((device & DeviceIdMarkerBits) == DeviceIdMarkerBits) {
        device &= ~DeviceIdVariantBit;
        marker = VariantHwFlags;
    }
    PRODUCT_INFO& product = status->ProductInfo;
    // Filled before the lookup, so an unsupported card still reports its codes.
    product =
        PRODUCT_INFO{ProductRecordCode(vendor, 4), ProductRecordCode(device, 4), ProductRecordCode(revision, 2), 0, 0};

    // The array size stands for "not found".
    ULONG first = ARRAYSIZE(IdentTable);
    for (ULONG i = 0; i < ARRAYSIZE(IdentTable) && first == ARRAYSIZE(IdentTable); ++i)
        if (IdentTable[i].Vendor == product.VID && IdentTable[i].Device == product.PID) first = i;
    if (first == ARRAYSIZE(IdentTable)) {
        status->IdentResult = IdentNotSupported;
        return STATUS_UNSUCCESSFUL;
    }
    ULONG match = first;
    status->IdentResult = IdentRevisionMismatch;
    for (ULONG i = first; i < ARRAYSIZE(IdentTable); ++i) {
        const IdentRow& row = IdentTable[i];
        if (row.Vendor == product.VID && row.Device == product.PID && row.Revision == product.RID) {
            match = i;
            status->IdentResult = IdentPending;  // an exact match
            break;
        }
    }
    // Revision 0x0A of device A with the marker gives 0x8001 | 0x7000 = 0xF001.
    product.HwFlags = IdentTable[match].HwFlags | marker;
    status->DisplayName = IdentTable[match].DisplayName;
    return STATUS_SUCCESS;
}
