// Properties of the PCI bus's physical device objects, as the PnP manager
// keeps them from enumeration. Properties that only device setup writes
// (class, manufacturer, friendly name) are not there yet.
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "bugcheck.h"
#include "km/pnp.h"
#include "km/registry.h"
#include "pci_bus.h"
#include "registry_names.h"

namespace sim::nt {
namespace {

// The media class, whose drivers' keys live under Control\Class\{class}.
constexpr char16_t kMediaClassGuid[] = u"{4d36e96c-e325-11ce-bfc1-08002be10318}";

// Values pass through C varargs, so callers cast them to unsigned to match %X and %u. snprintf
// cuts text at 127 characters; the formats used here stay far below that.
std::u16string Format(const char* format, auto... values) {
    char text[128];
    std::snprintf(text, sizeof text, format, values...);
    return registry::Utf8ToUtf16(text);
}

std::vector<uint8_t> Text(const std::u16string& text) { return registry::StringData(text); }

// REG_MULTI_SZ: each text with its terminator, then an empty one.
std::vector<uint8_t> Texts(const std::vector<std::u16string>& texts) {
    // The terminators are stored as ordinary characters, so they must be appended explicitly. "A"
    // and "BC" become A 0 B C 0 0: six units, 12 bytes.
    std::u16string all;
    for (const auto& text : texts) all += text + u'\0';
    all += u'\0';
    std::vector<uint8_t> data(all.size() * sizeof(char16_t));
    std::memcpy(data.data(), all.data(), data.size());
    return data;
}

std::vector<uint8_t> Number(ULONG value) {
    std::vector<uint8_t> data(sizeof value);
    std::memcpy(data.data(), &value, sizeof value);
    return data;
}

std::u16string Vendor(const PciIdentity& id) { return Format("PCI\\VEN_%04X", unsigned(id.vendor_id)); }
// Vendor 0x1234 with device 0x00AB gives PCI\VEN_1234&DEV_00AB. The zero padding matters, because
// these IDs are matched as text.
std::u16string VendorDevice(const PciIdentity& id) { return Vendor(id) + Format("&DEV_%04X", unsigned(id.device_id)); }
// The subsystem ID comes before its vendor: subsystem 0x0001 of vendor 0x1234 gives
// &SUBSYS_00011234.
std::u16string Subsystem(const PciIdentity& id) {
    return Format("&SUBSYS_%04X%04X", unsigned(id.subsystem_id), unsigned(id.subsystem_vendor_id));
}
std::u16string Revision(const PciIdentity& id) { return Format("&REV_%02X", unsigned(id.revision)); }
// Carries no leading separator, as callers put it after either "&" or "PCI\". Class 04, sub-class
// 01, interface 00 gives CC_040100, or CC_0401 without the interface.
std::u16string ClassCode(const PciIdentity& id, bool with_interface) {
    return with_interface ? Format("CC_%02X%02X%02X", unsigned(id.base_class), unsigned(id.sub_class),
                                   unsigned(id.programming_interface))
                          : Format("CC_%02X%02X", unsigned(id.base_class), unsigned(id.sub_class));
}

// Before a driver's INF names it, a device is described by its class code.
std::u16string Description(const PciIdentity& id) {
    // Must precede the next test, which matches base class 0x04 with whatever sub-class.
    if (id.base_class == 0x04 && id.sub_class == 0x01) return u"Multimedia Audio Controller";
    if (id.base_class == 0x04) return u"Multimedia Controller";
    return u"PCI Device";
}

// An empty optional means the property is not kept at all, which IoGetDeviceProperty reports
// differently from a buffer that is too small.
std::optional<std::vector<uint8_t>> PropertyData(const PciFunctionRecord& record, DEVICE_REGISTRY_PROPERTY property) {
    const PciIdentity& id = record.identity;
    const std::u16string device = VendorDevice(id);
    switch (property) {
    case DevicePropertyDeviceDescription: return Text(Description(id));
    case DevicePropertyHardwareID:
        // Both ID lists run from the most specific ID to the least, since PnP prefers a driver
        // that matches an earlier entry. Keep that order when adding one.
        return Texts({device + Subsystem(id) + Revision(id), device + Subsystem(id),
                      device + u"&" + ClassCode(id, true), device + u"&" + ClassCode(id, false)});
    case DevicePropertyCompatibleIDs:
        return Texts({device + Revision(id), device, Vendor(id) + u"&" + ClassCode(id, true),
                      Vendor(id) + u"&" + ClassCode(id, false), Vendor(id), u"PCI\\" + ClassCode(id, true),
                      u"PCI\\" + ClassCode(id, false)});
    case DevicePropertyDriverKeyName:
        // Slot 3 gives the class GUID followed by \0003.
        return Text(std::u16string(kMediaClassGuid) + Format("\\%04u", unsigned(record.slot)));
    case DevicePropertyLocationInformation:
        return Text(Format("PCI bus 0, device %u, function 0", unsigned(record.slot)));
    case DevicePropertyPhysicalDeviceObjectName: return Text(record.pdo_name);
    case DevicePropertyLegacyBusType: return Number(PCIBus);
    case DevicePropertyBusNumber: return Number(0);
    case DevicePropertyEnumeratorName: return Text(u"PCI");
    // A PCI address holds the device number in the high 16 bits and the function in the low 16.
    // Slot 3 gives 0x00030000, function 0, in agreement with the location text above.
    case DevicePropertyAddress: return Number(record.slot << 16);
    default: return std::nullopt;  // TODO: class, manufacturer and friendly name come with device setup
    }
}

}  // namespace
}  // namespace sim::nt

// ResultLength is the property's size whether it fit or not.
extern "C" NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                              ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    sim::nt::RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceProperty");
    // Checked before anything else is done with it, because the length is cleared even on the
    // paths that fail.
    sim::nt::RequireNonNull(ResultLength, "IoGetDeviceProperty", "ResultLength");
    *ResultLength = 0;
    sim::nt::PciFunctionPtr record = sim::nt::FindPciFunctionOfPdo(DeviceObject);
    if (!record) return STATUS_INVALID_DEVICE_REQUEST;
    auto data = sim::nt::PropertyData(*record, DeviceProperty);
    if (!data) return STATUS_OBJECT_NAME_NOT_FOUND;
    *ResultLength = ULONG(data->size());
    // The length is already set here, so a caller may pass no buffer, learn the size and call
    // again. Nothing is copied in part: a 4-byte property with a 2-byte buffer leaves the buffer
    // untouched and reports 4.
    if (BufferLength < data->size() || !PropertyBuffer) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, data->data(), data->size());
    return STATUS_SUCCESS;
}
