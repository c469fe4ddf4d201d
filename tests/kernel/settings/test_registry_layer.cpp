// Registry layer: numbered names, the interface "State" key with the
// initialisation progress, the published ASIO device name, per-card DWORD
// values, card iteration and the custom device-change notification.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "card/card.h"
#include "channel/stream.h"
#include "control/devicechange.h"
#include "control/pool.h"
#include "control/registry.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/device_header.h"
#include "nt/driver/device_start.h"
#include "nt/driver/driver_globals.h"
#include "os/os.h"
#include "settings/registry.h"

namespace {

// UNICODE_STRING.Length counts bytes, so half of it is the number of UTF-16 units. Each unit is
// cut to one char, which is exact only for ASCII text; the terminating zero lies beyond Length and
// is not copied.
std::string Narrow(const UNICODE_STRING& s) {
    std::string out;
    for (USHORT i = 0; i < s.Length / 2; ++i) out += char(s.Buffer[i]);
    return out;
}

// The same path in two widths: narrow for the sim registry helpers, UTF-16 for the driver
// functions. The two must stay equal, or a test would look in another key than the one the driver
// code uses.
const char kParameters[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\nixorak4\\parameters";
const char16_t kParametersW[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\nixorak4\\parameters";
const char kInterfaceKey[] =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{77B07877-B274-4EB8-A50A-C65B89898459}\\"
    "##?#PCI#VEN_1D1F&DEV_4B34#0000#{77B07877-B274-4EB8-A50A-C65B89898459}\\"
    "#{8AABA140-29B9-407a-B57B-E27237A831E4}";
const char16_t kInterfaceLink[] =
    u"\\??\\PCI#VEN_1D1F&DEV_4B34#0000#{77B07877-B274-4EB8-A50A-C65B89898459}\\"
    u"{8AABA140-29B9-407a-B57B-E27237A831E4}";

// Starts each test from a reset registry that holds just the parameters key and the interface key,
// with header_ linked to the latter. RtlInitUnicodeString copies no text, so header_.InterfaceLink
// points straight into the static kInterfaceLink array.
class RegistryLayer : public ::testing::Test {
protected:
    void SetUp() override {
        sim::RegReset();
        sim::RegCreateKey(kParameters);
        sim::RegCreateKey(kInterfaceKey);
        RtlInitUnicodeString(&header_.InterfaceLink, kInterfaceLink);
    }
    // A leak check for every test of the fixture: a name, string or notification block still
    // allocated under these tags fails the test even when its own expectations passed.
    void TearDown() override {
        for (ULONG tag : {sim::Tag("str1"), sim::Tag("str4"), sim::Tag("UNI ")})
            EXPECT_EQ(sim::PoolOutstandingBlocks(tag), 0u) << sim::TagText(tag);
    }
    // SetUp does not create this key, so where it exists, the code under test has made it.
    std::string StateKey() const { return std::string(kInterfaceKey) + "\\Device Parameters\\State"; }
    DeviceHeader header_{};
};

TEST_F(RegistryLayer, NumberedNames) {
    // The index is padded to three digits, so 7 gives 007 and 42 gives 042. With an empty name the
    // prefix stands alone and the index is dropped, which is why 255 does not show up in "card".
    struct Case {
        const char16_t* prefix;
        const char16_t* name;
        ULONG index;
        const char* expected;
    } cases[] = {
        {u"", u"nixorak4Asio", 7, "nixorak4Asio007"},
        {u"\\Device\\", u"nixorak4Asio", 42, "\\Device\\nixorak4Asio042"},
        {u"\\DosDevices\\", u"nixorak4Asio", 0, "\\DosDevices\\nixorak4Asio000"},
        {u"card", u"", 255, "card"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        UNICODE_STRING name;
        ASSERT_EQ(BuildNumberedName(c.prefix, c.name, c.index, &name), STATUS_SUCCESS);
        EXPECT_EQ(Narrow(name), c.expected);
        // Length leaves out the terminator, so the unit at Length / 2 is the first one after the
        // text.
        EXPECT_EQ(name.Buffer[name.Length / 2], 0) << "zero-terminated";
        // Exactly one block is expected, so the name of each round has to be freed before the next
        // one is built.
        EXPECT_EQ(sim::PoolOutstandingBlocks(sim::Tag("str1")), 1u);
        FreeNumberedName(&name);
    }
    sim::PoolFaultScope faults;
    sim::PoolFailTag(sim::Tag("str1"));
    UNICODE_STRING name;
    EXPECT_EQ(BuildNumberedName(u"", u"x", 1, &name), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(RegistryLayer, ProgressValuesAreWrittenInOrderAndReadBackByName) {
    header_.Status.CardId = 3;
    header_.Status.InitStage = 2;
    // The status does not fit a positive LONG and is stored as a negative number; the registry
    // holds the same 32 bits, hence the unsigned comparison below. InitMinor works alike: -38 is
    // read back as 0xFFFFFFDA.
    header_.Status.InitMajor = LONG(0xC0000001);
    header_.Status.InitMinor = -38;
    header_.Status.InitMsg = u"AddDevice: Hardware not identified or not supported.";

    sim::RegStartWriteLog();
    ASSERT_EQ(ReportInitProgress(&header_), STATUS_SUCCESS);
    auto log = sim::RegStopWriteLog();
    std::vector<std::string> names;
    // Keeps what follows the last backslash, which is the value name. An entry without a backslash
    // would be kept whole, since npos + 1 wraps to 0.
    for (const auto& entry : log) names.push_back(entry.substr(entry.rfind('\\') + 1));
    EXPECT_EQ(names, (std::vector<std::string>{"InitStage", "CardId", "InitMajor", "InitMinor", "InitMsg"}));

    EXPECT_TRUE(sim::RegKeyIsVolatile(StateKey()));
    EXPECT_EQ(sim::RegGetDword(StateKey(), "InitStage"), 2u);
    EXPECT_EQ(sim::RegGetDword(StateKey(), "CardId"), 3u);
    EXPECT_EQ(sim::RegGetDword(StateKey(), "InitMajor"), 0xC0000001u);
    EXPECT_EQ(sim::RegGetDword(StateKey(), "InitMinor"), uint32_t(-38));
    EXPECT_EQ(sim::RegGetString(StateKey(), "InitMsg"), "AddDevice: Hardware not identified or not supported.");
    auto raw = sim::RegGet(StateKey(), "InitMsg");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->type, uint32_t(REG_SZ));
    // The message has 52 characters, so with the zero and two bytes per unit the value takes (52 +
    // 1) * 2 = 106 bytes.
    EXPECT_EQ(raw->data.size(), (std::strlen("AddDevice: Hardware not identified or not supported.") + 1) * 2)
        << "with its terminating zero";
}

TEST_F(RegistryLayer, StateKeyIsRecreatedEmptyAndDeleted) {
    PRODUCT_INFO product{};
    product.VID = 0x46314431;
    // No State key exists at this point, so the write has to create it first.
    ASSERT_EQ(WriteInterfaceStateValue(&header_.InterfaceLink, u"ProductInfo", REG_BINARY, &product, sizeof product),
              STATUS_SUCCESS);
    auto stored = sim::RegGet(StateKey(), "ProductInfo");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data.size(), 20u);

    ASSERT_EQ(DeleteInterfaceStateKey(&header_.InterfaceLink), STATUS_SUCCESS);
    EXPECT_FALSE(sim::RegKeyExists(StateKey()));
    HANDLE state;
    // Opening creates the missing key again, and the empty value list shows that ProductInfo did
    // not survive the deletion.
    ASSERT_EQ(OpenInterfaceStateKey(&header_.InterfaceLink, &state), STATUS_SUCCESS);
    EXPECT_TRUE(sim::RegValueNames(StateKey()).empty());
    ZwClose(state);
}

TEST_F(RegistryLayer, StateKeyOfAnUnregisteredInterfaceFails) {
    // The class GUID is the registered one, but no device key matches this link. Opening must then
    // fail instead of creating keys, and ReportInitProgress must pass the failure on.
    UNICODE_STRING unknown;
    RtlInitUnicodeString(&unknown, u"\\??\\PCI#VEN_0000&DEV_0000#0000#{77B07877-B274-4EB8-A50A-C65B89898459}\\x");
    HANDLE state;
    EXPECT_FALSE(NT_SUCCESS(OpenInterfaceStateKey(&unknown, &state)));
    header_.InterfaceLink = unknown;
    EXPECT_FALSE(NT_SUCCESS(ReportInitProgress(&header_)));
}

TEST_F(RegistryLayer, AsioDeviceIsPublishedUnderTheVolatileDevicesKey) {
    DeviceHeader asio{};
    asio.Active = 1;
    asio.Kind = DeviceKindAsio;
    asio.Number = 0;
    asio.BaseName = u"\\Device\\nixorak4Asio";
    ASSERT_EQ(PublishAsioDeviceName(kParametersW, &asio), STATUS_SUCCESS);
    std::string devices = std::string(kParameters) + "\\Devices";
    EXPECT_TRUE(sim::RegKeyIsVolatile(devices));
    EXPECT_EQ(sim::RegValueNames(devices), std::vector<std::string>{"nixorak4Asio000"});
    EXPECT_EQ(sim::RegGetDword(devices, "nixorak4Asio000"), 0xC216u);
}

TEST_F(RegistryLayer, CardDwordValues) {
    std::string key = std::string(kParameters) + "\\card2";
    sim::RegSetDword(key, "DmaNumBlocks", 32);
    sim::RegSetString(key, "SpiClkDiv", "15");
    sim::RegSet(key, "DefaultRate", {REG_BINARY, std::vector<uint8_t>(64, 0x41)});
    // A registry file can give a REG_DWORD any length.
    for (size_t size : {0, 1, 3, 5, 8, 64})
        sim::RegSet(key, "Dword" + std::to_string(size), {REG_DWORD, std::vector<uint8_t>(size, 0x41)});

    CardInstance instance{};
    // KeyPath borrows this string's buffer, so path must stay alive and unchanged while instance
    // is in use. Length is in bytes without the terminator; MaximumLength adds the two bytes of
    // the zero that data() guarantees.
    std::u16string path(kParametersW);
    path += u"\\card2";
    instance.KeyPath.Buffer = path.data();
    instance.KeyPath.Length = USHORT(path.size() * 2);
    instance.KeyPath.MaximumLength = USHORT(path.size() * 2 + 2);

    struct Case {
        const char16_t* name;
        ULONG expected;
    } cases[] = {
        {u"DmaNumBlocks", 32},
        {u"Missing", 77},
        {u"SpiClkDiv", 77},    // a string is not a DWORD
        {u"DefaultRate", 77},  // nor is a long binary, which must not overrun the result
        // Only a REG_DWORD of exactly four bytes is a value: a shorter one
        // would mix with the default, a longer one overrun the result.
        {u"Dword0", 77},
        {u"Dword1", 77},
        {u"Dword3", 77},
        {u"Dword5", 77},
        {u"Dword8", 77},
        {u"Dword64", 77},
    };
    // The default of 77 differs from the stored 32 and from the 0x41 filler bytes, so a partly
    // overwritten result would be noticed.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        EXPECT_EQ(RegReadDword(&instance, c.name, 77), c.expected);
    }
    RegWriteDword(&instance, u"ClockMode", 9);
    EXPECT_EQ(sim::RegGetDword(key, "ClockMode"), 9u);
    // ClockMode now holds 9, so getting 5 shows that a null instance yields the default.
    EXPECT_EQ(RegReadDword(nullptr, u"ClockMode", 5), 5u);
}

TEST(CardIteration, SkipsInstancesWithoutACardObject) {
    CardObject cards[3]{};
    CardInstance instances[4]{};
    // Chains the instances 0, 1, 2, 3 and ends with null. Instance 1 gets no card below, so the
    // walk has to step over a gap in the middle.
    for (int i = 0; i < 4; ++i) {
        instances[i].Number = i;
        instances[i].Next = i < 3 ? &instances[i + 1] : nullptr;
    }
    int with_card[] = {0, 2, 3};
    for (int c = 0; c < 3; ++c) {
        instances[with_card[c]].Card = &cards[c];
        cards[c].Instance = &instances[with_card[c]];
    }
    DriverGlobals globals{};
    globals.CardInstances = &instances[0];
    // globals lives on this stack frame, so the old pointer must be put back before the test
    // returns. The checks in between are EXPECTs, which do not leave the function early.
    DriverGlobals* saved = g_DriverGlobals;
    g_DriverGlobals = &globals;

    std::vector<ULONG> numbers;
    for (CardInstance* i = NextCardInstance(nullptr); i; i = NextCardInstance(i)) numbers.push_back(i->Number);
    EXPECT_EQ(numbers, (std::vector<ULONG>{0, 2, 3}));
    std::vector<CardObject*> objects;
    for (CardObject* c = NextCardObject(nullptr); c; c = NextCardObject(c)) objects.push_back(c);
    EXPECT_EQ(objects, (std::vector<CardObject*>{&cards[0], &cards[1], &cards[2]}));

    g_DriverGlobals = saved;
}

TEST(CardIteration, ChannelLookupIsBounded) {
    CardObject card{};
    StreamGroup group{};
    Channel pairs[2][4]{};
    group.PairCount[DirectionInput] = 4;
    group.PairCount[DirectionOutput] = 2;
    // Fills all four slots in both directions, though only two output pairs are counted. A null
    // for output 2 therefore comes from the check against PairCount and not from an empty slot.
    for (ULONG d = 0; d < 2; ++d)
        for (ULONG k = 0; k < 4; ++k) group.Pairs[d][k] = &pairs[d][k];
    card.StereoGroup = &group;
    EXPECT_EQ(CardGetChannel(&card, DirectionInput, 3), &pairs[0][3]);
    EXPECT_EQ(CardGetChannel(&card, DirectionOutput, 1), &pairs[1][1]);
    EXPECT_EQ(CardGetChannel(&card, DirectionOutput, 2), nullptr);
    // ULONG(-1) is 0xFFFFFFFF, the largest index; it would pass a signed comparison as -1.
    EXPECT_EQ(CardGetChannel(&card, DirectionInput, ULONG(-1)), nullptr);
    EXPECT_EQ(CardGetChannel(&card, 2, 0), nullptr);
    EXPECT_EQ(CardGetChannel(nullptr, 0, 0), nullptr);
}

TEST(CustomNotification, RecordBytes) {
    DrvCustomNotification* record =
        BuildCustomNotification(dnk_OutputVolumeChanged, DrvVolumeNotificationValue(5, 0x4000));
    ASSERT_NE(record, nullptr);
    // Numbers are stored low byte first, as are the first three GUID fields, while the last eight
    // GUID bytes keep their written order. The value is channel 5 in the upper half and the volume
    // in the lower: 0x00054000 becomes 00 40 05 00. The comparison covers all 56 bytes, so unused
    // fields must be zeroed too.
    const uint8_t expected[56] = {
        0x01, 0x00, 0x38, 0x00,                          // version 1, size 56
        0x30, 0x63, 0xFE, 0x81, 0x02, 0xB9, 0x35, 0x43,  // {81FE6330-B902-4335-
        0xAB, 0xAF, 0xD2, 0x52, 0xCD, 0x75, 0x4B, 0xCA,  //  ABAF-D252CD754BCA}
        0,    0,    0,    0,                             // reserved
        0,    0,    0,    0,    0,    0,    0,    0,     // file object
        0xFF, 0xFF, 0xFF, 0xFF,                          // no text
        0,    0,    0,    0,                             // custom data word 0
        0x07, 0x00, 0x04, 0x00,                          // kind 0x40007
        0x00, 0x40, 0x05, 0x00,                          // channel 5, volume 0x4000
        0,    0,    0,    0,    0,    0,    0,    0,
    };
    EXPECT_EQ(std::memcmp(record, expected, sizeof expected), 0);
    // The builder hands the block over to its caller, which frees it with the same tag.
    ExFreePoolWithTag(record, sim::Tag("UNI "));
}

TEST(CustomNotification, IsReportedForThePhysicalDeviceAndFreedAfterwards) {
    sim::ClearDeviceChangeReports();
    DEVICE_OBJECT pdo{};
    DeviceHeader header{};
    // The report is expected to carry this device, which is reached from the instance through its
    // header.
    header.Pdo = &pdo;
    CardInstance instance{};
    instance.Header = &header;

    ASSERT_EQ(SendCustomNotification(&instance, dnk_SampleRateChanged, 96000), STATUS_SUCCESS);
    // The reports must be flushed before they are read and before the block count is checked,
    // because the completion is what frees the record.
    sim::FlushDeviceChangeReports();
    auto reports = sim::DeviceChangeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].pdo, &pdo);
    ASSERT_EQ(reports[0].bytes.size(), sizeof(DrvCustomNotification));
    DrvCustomNotification sent;
    std::memcpy(&sent, reports[0].bytes.data(), sizeof sent);
    EXPECT_EQ(sent.Kind, uint32_t(dnk_SampleRateChanged));
    EXPECT_EQ(sent.Value, 96000u);
    EXPECT_TRUE(sent.Event == DrvCustomNotificationEvent);
    EXPECT_EQ(sim::PoolOutstandingBlocks(sim::Tag("UNI ")), 0u) << "freed by the completion";

    sim::PoolFaultScope faults;
    sim::PoolFailTag(sim::Tag("UNI "));
    // A failed record allocation gives STATUS_NO_MEMORY, while a missing instance is told apart as
    // STATUS_INVALID_PARAMETER.
    EXPECT_EQ(SendCustomNotification(&instance, dnk_ClockModeChanged, 3), STATUS_NO_MEMORY);
    EXPECT_EQ(SendCustomNotification(nullptr, dnk_ClockModeChanged, 3), STATUS_INVALID_PARAMETER);
}

}  // namespace
