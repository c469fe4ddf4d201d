// Requests from files: a device opened by name (directly, through a link,
// through an interface link with a reference string), device-control
// requests through the top of its stack, and close.
#include <gtest/gtest.h>

#include <string>

#include "control/files.h"
#include "control/objects.h"
#include "fake_function_driver.h"
#include "support/test_support.h"

namespace {

using Log = std::vector<std::string>;

// {0B0C0D0E-1111-2222-3333-444455556666}
constexpr GUID kClass = {0x0B0C0D0E, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// Each case starts with one added device that can be reached by its device name, a DOS link and an
// interface link. The names made in SetUp live outside the fixture object, so TearDown has to
// remove them again or the next case would meet them.
class FileRequests : public fake::Fixture {
protected:
    void SetUp() override {
        // The base fixture is set up first and torn down last, so the slot, the links and their
        // device exist only while it is in force.
        fake::Fixture::SetUp();
        slot_ = PlugAndAdd();
        pdo_ = sim::PciPhysicalDevice(slot_);
        UNICODE_STRING reference;
        RtlInitUnicodeString(&reference, u"{ref}");
        // Registration allocates the string behind link_, which TearDown frees. The reference
        // string becomes the tail of the link and comes back as the file name \{ref} on open.
        ASSERT_EQ(IoRegisterDeviceInterface(pdo_, &kClass, &reference, &link_), STATUS_SUCCESS);
        ASSERT_EQ(IoSetDeviceInterfaceState(&link_, TRUE), STATUS_SUCCESS);
        UNICODE_STRING dos, device;
        RtlInitUnicodeString(&dos, u"\\DosDevices\\FakeFn0");
        RtlInitUnicodeString(&device, u"\\Device\\NTPNP_PCI0000");
        ASSERT_EQ(IoCreateSymbolicLink(&dos, &device), STATUS_SUCCESS);
        // Whatever adding the device logged is dropped, so a case sees only its own requests.
        fake::seen.log.clear();
    }
    void TearDown() override {
        UNICODE_STRING dos;
        RtlInitUnicodeString(&dos, u"\\DosDevices\\FakeFn0");
        IoDeleteSymbolicLink(&dos);
        // The interface is disabled before its string is freed, because the call still reads
        // link_.
        IoSetDeviceInterfaceState(&link_, FALSE);
        RtlFreeUnicodeString(&link_);
        fake::Fixture::TearDown();
    }
    // Length counts bytes, not characters: 10 bytes make 5 characters.
    std::u16string Link() const { return std::u16string(link_.Buffer, link_.Length / sizeof(WCHAR)); }

    sim::PciSlot slot_ = 0;
    PDEVICE_OBJECT pdo_ = nullptr;
    UNICODE_STRING link_{};
};

TEST_F(FileRequests, OpenResolvesTheLongestNameAndSendsCreateToTheTopOfTheStack) {
    std::u16string user_form = Link();
    user_form[1] = u'\\';
    struct Row {
        const char* label;
        std::u16string path;
        NTSTATUS status;
        std::u16string file_name;
    };
    const Row rows[] = {
        {"an interface link with its reference", Link(), STATUS_SUCCESS, u"\\{ref}"},
        {"its user-mode spelling", user_form, STATUS_SUCCESS, u"\\{ref}"},
        {"the device name with a file name", u"\\Device\\NTPNP_PCI0000\\Wave0", STATUS_SUCCESS, u"\\Wave0"},
        {"the device itself", u"\\DEVICE\\ntpnp_pci0000", STATUS_SUCCESS, u""},
        {"a DOS link", u"\\??\\FakeFn0\\a\\b", STATUS_SUCCESS, u"\\a\\b"},
        {"the DOS devices alias", u"\\DosDevices\\FakeFn0", STATUS_SUCCESS, u""},
        {"the driver refuses", u"\\??\\FakeFn0\\refuse", STATUS_ACCESS_DENIED, u"\\refuse"},
        {"no such device", u"\\Device\\Nothing\\x", STATUS_OBJECT_NAME_NOT_FOUND, u""},
        {"a relative name", u"Device\\NTPNP_PCI0000", STATUS_OBJECT_NAME_INVALID, u""},
    };
    // Taken once, before any open, so a reference leaked by one row also shows in the rows after
    // it.
    const LONG_PTR references = sim::ObjectReferenceCount(pdo_);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        fake::seen = {};
        // A junk non-null pointer proves that a failed open writes null itself.
        PFILE_OBJECT file = reinterpret_cast<PFILE_OBJECT>(1);
        EXPECT_EQ(sim::OpenDeviceFile(row.path, &file), row.status);
        // The refusal comes from the driver, so its create request was seen; the other failures
        // end before any driver is called.
        const bool reached = row.status == STATUS_SUCCESS || row.status == STATUS_ACCESS_DENIED;
        // The whole log is compared, so a refused create must not be followed by a cleanup or
        // close.
        EXPECT_EQ(fake::seen.log, reached ? Log{"create"} : Log{});
        EXPECT_EQ(fake::seen.file_name, row.file_name);
        if (reached) {
            EXPECT_EQ(fake::seen.file_device, pdo_) << "the file object names the opened device";
            EXPECT_EQ(fake::seen.requestor_mode, KernelMode);
        }
        if (!NT_SUCCESS(row.status)) {
            EXPECT_EQ(file, nullptr);
            EXPECT_EQ(sim::ObjectReferenceCount(pdo_), references) << "a failed open leaves no file object";
            continue;
        }
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->DeviceObject, pdo_);
        fake::seen.log.clear();
        EXPECT_EQ(sim::CloseDeviceFile(file), STATUS_SUCCESS);
        EXPECT_EQ(fake::seen.log, (Log{"cleanup", "close"}));
        EXPECT_EQ(sim::ObjectReferenceCount(pdo_), references) << "close drops the file object";
    }
}

TEST_F(FileRequests, DeviceControlThroughTheFile) {
    test::Watchdog watchdog(std::chrono::seconds(10));
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(sim::OpenDeviceFile(Link(), &file), STATUS_SUCCESS);
    struct Row {
        const char* label;
        ULONG code;
        std::vector<uint8_t> in;
        ULONG out_bytes;
        NTSTATUS status;
        ULONG_PTR information;
        std::vector<uint8_t> out;  // the first `information` bytes
    };
    // The buffered code returns each input byte plus one, cut to the output size: six bytes in and
    // two out give {2, 3}. The neither code returns {5, 0, 0, 0} for five input bytes, their count
    // with the low byte first, and so needs four bytes of output.
    const Row rows[] = {
        {"buffered: the output comes back", fake::kIoctlBuffered, {1, 2, 3}, 8, STATUS_SUCCESS, 3, {2, 3, 4}},
        {"buffered, input larger than output", fake::kIoctlBuffered, {1, 2, 3, 4, 5, 6}, 2, STATUS_SUCCESS, 2, {2, 3}},
        {"neither: the caller's buffers", fake::kIoctlNeither, {9, 9, 9, 9, 9}, 4, STATUS_SUCCESS, 4, {5, 0, 0, 0}},
        {"neither, output too small", fake::kIoctlNeither, {1}, 2, STATUS_BUFFER_TOO_SMALL, 0, {}},
        {"pended and completed later", fake::kIoctlPended, {0}, 1, STATUS_SUCCESS, 1, {0x77}},
        {"a code the driver does not know",
         CTL_CODE(FILE_DEVICE_UNKNOWN, 0x9FF, METHOD_BUFFERED, FILE_ANY_ACCESS),
         {},
         0,
         STATUS_INVALID_DEVICE_REQUEST,
         0,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Sixteen bytes exceed the largest out_bytes, 8, so the byte just past the output can be
        // read and must still be zero.
        std::vector<uint8_t> out(16, 0);
        // No row expects 99, so a call that leaves the count unwritten fails, also where the
        // request itself fails.
        ULONG_PTR information = 99;
        EXPECT_EQ(sim::DeviceIoControlFile(file, row.code, row.in.data(), ULONG(row.in.size()), out.data(),
                                           row.out_bytes, &information),
                  row.status);
        // A completing thread, where a row started one, is finished before the next row begins.
        if (fake::completer.joinable()) fake::completer.join();
        EXPECT_EQ(information, row.information);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + row.out.size()), row.out);
        EXPECT_EQ(out[row.out_bytes], 0) << "nothing beyond the output buffer was written";
    }
    EXPECT_EQ(sim::CloseDeviceFile(file), STATUS_SUCCESS);
    EXPECT_EQ(sim::CloseDeviceFile(nullptr), STATUS_INVALID_HANDLE);
}

}  // namespace
