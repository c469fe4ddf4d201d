// The PCI bus driver: physical device objects and their names, the
// configuration-space requests it answers through a device stack, the
// resource lists a start hands out, and the device properties it keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control/card_model.h"
#include "control/files.h"
#include "control/objects.h"
#include "fake_function_driver.h"
#include "support/test_support.h"

namespace {

using fake::FakeFunction;

// A configuration request sent to the top of the slot's stack, as a
// function driver's own code sends it.
NTSTATUS ConfigRequest(sim::PciSlot slot, UCHAR minor, ULONG space, void* buffer, ULONG offset, ULONG length,
                       ULONG_PTR* information) {
    // The reference that comes with the top of the stack is dropped at the end, once nothing uses
    // top any more.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(sim::PciPhysicalDevice(slot));
    // The event and the status block live in this frame and the request's completion writes to
    // them, so the function must not return while the request is still out. That is why the wait
    // below has no timeout.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io_status{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &io_status);
    // A PnP request starts out as not supported, and a driver that does not know it leaves that
    // status alone. The "another space" row counts on this value coming back unchanged.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = minor;
    stack->Parameters.ReadWriteConfig = {space, buffer, offset, length};
    NTSTATUS status = IoCallDriver(top, irp);
    // The return value of a pending request is not its result; that is in io_status once the event
    // is signalled. A request completed at once gives its result as the return value.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = io_status.Status;
    }
    ObDereferenceObject(top);
    *information = io_status.Information;
    return status;
}

using PciBus = fake::Fixture;

// Slots and PDO numbers are counted apart. The functions a and b take slots 0 and 1 with numbers
// 0000 and 0001; once a is unplugged, the next plug gets slot 0 again but number 0002.
TEST_F(PciBus, PlugCreatesNamedPdosInTheLowestFreeSlot) {
    FakeFunction second;
    const sim::PciSlot a = sim::PlugPciFunction(&function_, {0x61});
    const sim::PciSlot b = sim::PlugPciFunction(&second, {0x62});
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    PDEVICE_OBJECT pdo = sim::PciPhysicalDevice(a);
    ASSERT_NE(pdo, nullptr);
    EXPECT_EQ(sim::DeviceByName(u"\\Device\\NTPNP_PCI0000"), pdo);
    // Length counts bytes while the string constructor takes UTF-16 units, hence the division by
    // two. Passing a length also avoids relying on a terminator, which a UNICODE_STRING need not
    // have.
    EXPECT_EQ(std::u16string(pdo->DriverObject->DriverName.Buffer, pdo->DriverObject->DriverName.Length / 2),
              u"\\Driver\\PCI");
    // IoCreateDevice sets this flag, and a driver cannot attach its own device on top until it has
    // been cleared.
    EXPECT_FALSE(pdo->Flags & DO_DEVICE_INITIALIZING);
    // The path ends in 08, which is device 1, function 0 packed as device * 8 + function.
    EXPECT_EQ(sim::PciInstancePath(b), u"PCI\\VEN_1234&DEV_ABCD&SUBSYS_9ABC5678&REV_03\\3&2411e6fe&0&08");
    EXPECT_EQ(sim::DeviceState(a), sim::PnpState::kEnumerated);

    sim::UnplugPciFunction(a);
    EXPECT_EQ(sim::PciPhysicalDevice(a), nullptr);
    EXPECT_EQ(sim::DeviceByName(u"\\Device\\NTPNP_PCI0000"), nullptr);
    EXPECT_EQ(sim::PlugPciFunction(&function_, {0x61}), a) << "a freed slot is taken again";
    EXPECT_EQ(sim::DeviceByName(u"\\Device\\NTPNP_PCI0002"), sim::PciPhysicalDevice(a)) << "PDO numbers are not reused";
}

// PlugAndAdd puts the fake driver's device above the PDO, so each request enters there and has to
// be passed down before the bus driver can answer it.
TEST_F(PciBus, ConfigurationRequestsReachTheFunctionThroughTheStack) {
    const sim::PciSlot slot = PlugAndAdd();
    struct Row {
        const char* label;
        UCHAR minor;
        ULONG space, offset, length;
        std::vector<uint8_t> data;  // written, or expected to be read
        NTSTATUS status;
        ULONG_PTR information;
    };
    // The rows share one function and run in order, so the read-back row depends on the write
    // before it. The identifiers 0x1234 and 0xABCD read as 34 12 CD AB because configuration space
    // is little-endian. Offset 250 plus 8 is 258, past the 256 bytes. Offset 0x3C plus length
    // 0xFFFFFFF0 wraps to 0x2C in 32 bits, so a range check that adds the two in a ULONG would let
    // that row through.
    const Row rows[] = {
        {"read the identifiers", IRP_MN_READ_CONFIG, 0, 0, 4, {0x34, 0x12, 0xCD, 0xAB}, STATUS_SUCCESS, 4},
        {"write the interrupt line", IRP_MN_WRITE_CONFIG, 0, 0x3C, 1, {0x0C}, STATUS_SUCCESS, 1},
        {"read it back", IRP_MN_READ_CONFIG, 0, 0x3C, 2, {0x0C, 0x01}, STATUS_SUCCESS, 2},
        {"a read-only byte keeps its value", IRP_MN_WRITE_CONFIG, 0, 0x00, 1, {0xFF}, STATUS_SUCCESS, 1},
        {"the last byte", IRP_MN_READ_CONFIG, 0, 255, 1, {0x00}, STATUS_SUCCESS, 1},
        {"past the end", IRP_MN_READ_CONFIG, 0, 250, 8, {}, STATUS_INVALID_PARAMETER, 0},
        {"write past the end", IRP_MN_WRITE_CONFIG, 0, 0x3C, 0xFFFFFFF0, {0x0D}, STATUS_INVALID_PARAMETER, 0},
        {"beyond configuration space", IRP_MN_READ_CONFIG, 0, 256, 1, {}, STATUS_INVALID_PARAMETER, 0},
        {"nothing to move", IRP_MN_READ_CONFIG, 0, 0, 0, {}, STATUS_SUCCESS, 0},
        {"another space", IRP_MN_READ_CONFIG, 1, 0, 4, {}, STATUS_NOT_SUPPORTED, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Successful rows move at most 4 bytes, so 16 are enough. The refused write names a length
        // far beyond this buffer, so it has to be turned down before any byte is copied.
        std::vector<uint8_t> buffer(16, 0xEE);
        if (row.minor == IRP_MN_WRITE_CONFIG) std::copy(row.data.begin(), row.data.end(), buffer.begin());
        ULONG_PTR information = 99;
        EXPECT_EQ(ConfigRequest(slot, row.minor, row.space, buffer.data(), row.offset, row.length, &information),
                  row.status);
        EXPECT_EQ(information, row.information);
        if (row.minor == IRP_MN_READ_CONFIG && NT_SUCCESS(row.status)) {
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + row.length), row.data);
        }
        // A refused request must leave the caller's buffer alone. A read keeps the 0xEE filler,
        // and a write keeps the byte it was meant to send.
        if (!NT_SUCCESS(row.status)) {
            EXPECT_EQ(buffer[0], row.minor == IRP_MN_WRITE_CONFIG ? row.data[0] : 0xEE);
        }
    }
    // The write of 0xFF to the first identifier byte reported success and one byte moved, so only
    // looking at the function itself shows that the byte stayed 0x34.
    EXPECT_EQ(function_.Read32(0) & 0xFF, 0x34u);
    EXPECT_EQ(function_.Read32(0x3C) & 0xFF, 0x0Cu) << "a refused write must not land";
}

TEST_F(PciBus, RequestsTheBusDoesNotHandleKeepTheirStatus) {
    // No driver is added here, so the PDO is the whole stack and the statuses come straight from
    // the bus driver.
    const sim::PciSlot slot = sim::PlugPciFunction(&function_, {0x61});
    EXPECT_EQ(sim::SendPnpRequest(slot, 0x07 /* a query the bus leaves alone */), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(sim::SendPnpRequest(slot, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);

    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(sim::OpenDeviceFile(u"\\Device\\NTPNP_PCI0000", &file), STATUS_INVALID_DEVICE_REQUEST)
        << "the bus driver has no create";
    EXPECT_EQ(file, nullptr);
}

// One function to plug and the descriptors its start must hand to the driver. The raw list holds
// the bus's own view of a resource, and the translated list holds what the driver passes to the
// kernel.
struct ResourceRow {
    const char* label;
    // Gives a pointer to an object that the fixture or the test owns; the row only borrows it.
    std::function<sim::hw::PciDevice*()> function;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw, translated;
};

CM_PARTIAL_RESOURCE_DESCRIPTOR Range(UCHAR type, uint64_t start, ULONG length) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = type;
    d.ShareDisposition = CmResourceShareDeviceExclusive;
    // Any type other than a port is taken as memory. Ports also go through u.Memory below, because
    // both union members begin with the same start and length.
    d.Flags = type == CmResourceTypePort ? CM_RESOURCE_PORT_IO : CM_RESOURCE_MEMORY_READ_WRITE;
    d.u.Memory.Start.QuadPart = LONGLONG(start);
    d.u.Memory.Length = length;
    return d;
}
CM_PARTIAL_RESOURCE_DESCRIPTOR Interrupt(ULONG level, ULONG vector, KAFFINITY affinity) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeInterrupt;
    d.ShareDisposition = CmResourceShareShared;
    d.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    d.u.Interrupt.Level = level;
    d.u.Interrupt.Vector = vector;
    d.u.Interrupt.Affinity = affinity;
    return d;
}

void ExpectDescriptors(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& got,
                       const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& expected) {
    // A fatal assertion leaves only this helper, so the calling test goes on after a size
    // mismatch. It does keep the loop from indexing past the shorter list.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("descriptor " + std::to_string(i));
        EXPECT_EQ(got[i].Type, expected[i].Type);
        EXPECT_EQ(got[i].ShareDisposition, expected[i].ShareDisposition);
        EXPECT_EQ(got[i].Flags, expected[i].Flags);
        // The type received picks which part of the union is compared. If the two types differ,
        // the check above has already recorded the failure.
        if (got[i].Type == CmResourceTypeInterrupt) {
            EXPECT_EQ(got[i].u.Interrupt.Level, expected[i].u.Interrupt.Level);
            EXPECT_EQ(got[i].u.Interrupt.Vector, expected[i].u.Interrupt.Vector);
            // Copies: the packed descriptor's 64-bit fields are not aligned.
            EXPECT_EQ(KAFFINITY(got[i].u.Interrupt.Affinity), KAFFINITY(expected[i].u.Interrupt.Affinity));
        } else {
            const LONGLONG start = got[i].u.Memory.Start.QuadPart;
            EXPECT_EQ(start, LONGLONG(expected[i].u.Memory.Start.QuadPart)) << std::hex << start;
            EXPECT_EQ(got[i].u.Memory.Length, expected[i].u.Memory.Length) << std::hex << got[i].u.Memory.Length;
        }
    }
}

TEST_F(PciBus, StartHandsOutBarRangesAndTheInterrupt) {
    sim::hw::CardModelParameters stepped;
    stepped.clock_mode = sim::hw::ClockMode::kStepped;
    sim::hw::CardModel card(stepped);
    card.AttachToPlatform(0x61);
    const uint8_t card_line = 0x61;  // the low byte of the vector
    // Memory and port ranges are the same in both lists; only the interrupt differs. Raw, it
    // carries the line as both level and vector. Translated, it carries level 9, vector 0x61 and
    // affinity 3, the values given when the function is plugged.
    const ResourceRow rows[] = {
        {"32-bit, 64-bit and I/O BARs",
         [this] { return &function_; },
         {Range(CmResourceTypeMemory, FakeFunction::kBar0, FakeFunction::kBar0Size),
          Range(CmResourceTypeMemory, FakeFunction::kBar2, FakeFunction::kBar2Size),
          Range(CmResourceTypePort, FakeFunction::kBar4, FakeFunction::kBar4Size),
          Interrupt(FakeFunction::kLine, FakeFunction::kLine, 3)},
         {Range(CmResourceTypeMemory, FakeFunction::kBar0, FakeFunction::kBar0Size),
          Range(CmResourceTypeMemory, FakeFunction::kBar2, FakeFunction::kBar2Size),
          Range(CmResourceTypePort, FakeFunction::kBar4, FakeFunction::kBar4Size), Interrupt(9, 0x61, 3)}},
        {"the card model",
         [&card] { return &card; },
         {Range(CmResourceTypeMemory, card.RegisterWindowAddress(), 0x10000),
          Range(CmResourceTypeMemory, card.SecondWindowAddress(), 0x4000), Interrupt(card_line, card_line, 3)},
         {Range(CmResourceTypeMemory, card.RegisterWindowAddress(), 0x10000),
          Range(CmResourceTypeMemory, card.SecondWindowAddress(), 0x4000), Interrupt(9, 0x61, 3)}},
    };
    for (const ResourceRow& row : rows) {
        SCOPED_TRACE(row.label);
        sim::hw::PciDevice* function = row.function();
        // Sizing a BAR means writing all ones and reading back the mask, which destroys the
        // address unless it is written back. The registers are saved before the plug, so sizing at
        // any later step is covered. The six lie at offsets 0x10 to 0x24.
        uint32_t bars_before[6];
        for (uint32_t i = 0; i < 6; ++i) function->ReadConfig(0x10 + 4 * i, &bars_before[i], 4);
        const sim::PciSlot slot = sim::PlugPciFunction(function, {0x61, 9, 3});
        ASSERT_EQ(sim::PnpAddDevice(slot, fake::kService), STATUS_SUCCESS);
        ASSERT_EQ(sim::PnpStartDevice(slot), STATUS_SUCCESS);
        EXPECT_TRUE(fake::seen.start_lists_present);
        ExpectDescriptors(fake::seen.raw, row.raw);
        ExpectDescriptors(fake::seen.translated, row.translated);
        for (uint32_t i = 0; i < 6; ++i) {
            uint32_t bar = 0;
            function->ReadConfig(0x10 + 4 * i, &bar, 4);
            EXPECT_EQ(bar, bars_before[i]) << "BAR " << i << " not restored after sizing";
        }
        sim::UnplugPciFunction(slot);
    }
    card.DetachFromPlatform();
}

TEST_F(PciBus, AResourceEditChangesWhatTheStartGets) {
    const sim::PciSlot slot = PlugAndAdd();
    // The edit gets both lists before the driver does and may change them separately. The function
    // yields three ranges and an interrupt, so raw goes from 4 to 3 entries, and translated loses
    // one, gains one and stays at 4.
    sim::SetResourceEdit(slot, [](auto& raw, auto& translated) {
        raw.pop_back();  // the interrupt
        translated.pop_back();
        translated.push_back(Range(CmResourceTypeMemory, 0x1000, 0x10));
    });
    ASSERT_EQ(sim::PnpStartDevice(slot), STATUS_SUCCESS);
    EXPECT_EQ(fake::seen.raw.size(), 3u);
    ASSERT_EQ(fake::seen.translated.size(), 4u);
    EXPECT_EQ(LONGLONG(fake::seen.translated.back().u.Memory.Start.QuadPart), 0x1000);
}

// A ULONG property as bytes.
std::vector<uint8_t> Dword(ULONG value) {
    // The bytes are in host order, which is little-endian: 1 << 16 becomes 00 00 01 00.
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}
// REG_SZ (one text) or REG_MULTI_SZ (several) as the property's bytes.
std::vector<uint8_t> Texts(std::vector<std::u16string> texts, bool multi) {
    std::u16string all;
    // Each text gets its own terminator, and a multi-string one more at the end. A single "PCI"
    // takes 4 units, or 8 bytes; as a list it would take 10.
    for (const auto& text : texts) all += text + u'\0';
    if (multi) all += u'\0';
    std::vector<uint8_t> bytes(all.size() * 2);
    std::memcpy(bytes.data(), all.data(), bytes.size());
    return bytes;
}

TEST_F(PciBus, DevicePropertiesOfThePdo) {
    FakeFunction other;
    sim::PlugPciFunction(&other, {0x60});  // so the fake function sits at device 1
    const sim::PciSlot slot = PlugAndAdd();
    PDEVICE_OBJECT pdo = sim::PciPhysicalDevice(slot);
    struct Row {
        DEVICE_REGISTRY_PROPERTY property;
        const char* label;
        std::vector<uint8_t> expected;
    };
    const std::u16string device = u"PCI\\VEN_1234&DEV_ABCD";
    // The lists are compared byte for byte, so the order of the ids matters as well. The address
    // holds the device number in its high word and the function in its low word, so device 1,
    // function 0 is 1 << 16.
    const Row rows[] = {
        {DevicePropertyHardwareID, "hardware ids",
         Texts({device + u"&SUBSYS_9ABC5678&REV_03", device + u"&SUBSYS_9ABC5678", device + u"&CC_040100",
                device + u"&CC_0401"},
               true)},
        {DevicePropertyCompatibleIDs, "compatible ids",
         Texts({device + u"&REV_03", device, u"PCI\\VEN_1234&CC_040100", u"PCI\\VEN_1234&CC_0401", u"PCI\\VEN_1234",
                u"PCI\\CC_040100", u"PCI\\CC_0401"},
               true)},
        {DevicePropertyDeviceDescription, "description", Texts({u"Multimedia Audio Controller"}, false)},
        {DevicePropertyLocationInformation, "location", Texts({u"PCI bus 0, device 1, function 0"}, false)},
        {DevicePropertyPhysicalDeviceObjectName, "PDO name", Texts({u"\\Device\\NTPNP_PCI0001"}, false)},
        {DevicePropertyEnumeratorName, "enumerator", Texts({u"PCI"}, false)},
        {DevicePropertyDriverKeyName, "driver key", Texts({u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0001"}, false)},
        {DevicePropertyBusNumber, "bus number", Dword(0)},
        {DevicePropertyAddress, "address", Dword(1u << 16)},
        {DevicePropertyLegacyBusType, "bus type", Dword(PCIBus)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The longest value, the hardware ids, takes 292 bytes, so 512 hold any row.
        std::vector<uint8_t> buffer(512, 0xEE);
        ULONG length = 0;
        ASSERT_EQ(IoGetDeviceProperty(pdo, row.property, ULONG(buffer.size()), buffer.data(), &length), STATUS_SUCCESS);
        ASSERT_EQ(length, row.expected.size());
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + length), row.expected);

        // One byte short: nothing written, the size needed answered.
        std::vector<uint8_t> small(row.expected.size() - 1, 0xEE);
        // Cleared so that the size checked below has to come from the failing call and not from
        // the successful one before it.
        length = 0;
        EXPECT_EQ(IoGetDeviceProperty(pdo, row.property, ULONG(small.size()), small.data(), &length),
                  STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, row.expected.size());
        EXPECT_EQ(small[0], 0xEE);
    }

    ULONG length = 0;
    char buffer[64];
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyFriendlyName, sizeof buffer, buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // PlugAndAdd attached the fake driver's device, so the top of the stack is an FDO and not the
    // PDO. The reference taken here is dropped below.
    PDEVICE_OBJECT fdo = IoGetAttachedDeviceReference(pdo);
    EXPECT_EQ(IoGetDeviceProperty(fdo, DevicePropertyAddress, sizeof buffer, buffer, &length),
              STATUS_INVALID_DEVICE_REQUEST)
        << "only a physical device object has properties";
    ObDereferenceObject(fdo);
}

}  // namespace
