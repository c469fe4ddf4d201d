// Device interfaces: registration and its keys, enabling and disabling (the
// link in the object namespace and the "Linked" value), interfaces sharing
// a device, what unplugging does to them, and the strings the system
// allocates for them.
#include <gtest/gtest.h>

#include <string>

#include "control/bugcheck.h"
#include "control/objects.h"
#include "fake_function_driver.h"
#include "support/test_support.h"

namespace {

// {77B07877-B274-4EB8-A50A-C65B89898459}
constexpr GUID kClass = {0x77B07877, 0xB274, 0x4EB8, {0xA5, 0x0A, 0xC6, 0x5B, 0x89, 0x89, 0x84, 0x59}};
// This is the lower-case text form of kClass. The two are separate literals, and kBaseLink and the
// unknown link further down spell the same text out again, so a new GUID has to be changed in each
// place.
constexpr char kClassText[] = "{77b07877-b274-4eb8-a50a-c65b89898459}";
// The device instance path with '#' where the instance itself has backslashes: the DeviceInstance
// value checked below holds the same text as PCI\VEN_...\3&2411e6fe&0&00.
const std::u16string kInstance = u"PCI#VEN_1234&DEV_ABCD&SUBSYS_9ABC5678&REV_03#3&2411e6fe&0&00";
// The link of an interface without a reference string. With one, a backslash and the reference
// follow it, as in kBaseLink + "\{ref}".
const std::u16string kBaseLink = u"\\??\\" + kInstance + u"#{77b07877-b274-4eb8-a50a-c65b89898459}";

std::string ClassKey() { return std::string("HKLM\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\") + kClassText; }
std::string InterfaceKey() {
    return ClassKey() + "\\##?#PCI#VEN_1234&DEV_ABCD&SUBSYS_9ABC5678&REV_03#3&2411e6fe&0&00#" + kClassText;
}

// Length counts bytes and leaves out the terminator, so it is divided by the size of a WCHAR to
// get the character count.
std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / sizeof(WCHAR)); }

class DeviceInterface : public fake::Fixture {
protected:
    void SetUp() override {
        fake::Fixture::SetUp();
        // The PDO is looked up through the slot, so the function has to be plugged in first. Both
        // values go stale when a test unplugs the function, and that test must fetch them again.
        slot_ = sim::PlugPciFunction(&function_, {0x61});
        pdo_ = sim::PciPhysicalDevice(slot_);
    }
    NTSTATUS Register(const char16_t* reference, UNICODE_STRING* link) {
        UNICODE_STRING ref;
        RtlInitUnicodeString(&ref, reference);
        // A null reference is passed on as a null pointer and not as a pointer to an empty string,
        // so the tests can register an interface that has no reference at all.
        return IoRegisterDeviceInterface(pdo_, &kClass, reference ? &ref : nullptr, link);
    }
    sim::PciSlot slot_ = 0;
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(DeviceInterface, RegistrationCreatesTheKeysAndAnswersTheLink) {
    UNICODE_STRING link{};
    ASSERT_EQ(Register(u"{ref}", &link), STATUS_SUCCESS);
    EXPECT_EQ(Text(link), kBaseLink + u"\\{ref}");
    // Both fields are in bytes: the extra 2 are the terminating WCHAR. The next check indexes
    // Buffer in characters, hence Length / 2.
    EXPECT_EQ(link.MaximumLength, link.Length + 2);
    EXPECT_EQ(link.Buffer[link.Length / 2], 0) << "the link is terminated";
    EXPECT_EQ(sim::RegGetString(InterfaceKey(), "DeviceInstance"),
              "PCI\\VEN_1234&DEV_ABCD&SUBSYS_9ABC5678&REV_03\\3&2411e6fe&0&00");
    EXPECT_EQ(
        sim::RegGetString(InterfaceKey() + "\\#{ref}", "SymbolicLink"),
        "\\\\?\\PCI#VEN_1234&DEV_ABCD&SUBSYS_9ABC5678&REV_03#3&2411e6fe&0&00#" + std::string(kClassText) + "\\{ref}");

    // Registering the same device, class and reference a second time succeeds and names the same
    // interface; it is not treated as a collision.
    UNICODE_STRING again{};
    ASSERT_EQ(Register(u"{ref}", &again), STATUS_SUCCESS);
    EXPECT_EQ(Text(again), Text(link));
    EXPECT_NE(again.Buffer, link.Buffer) << "each caller gets a string of its own";

    UNICODE_STRING plain{};
    ASSERT_EQ(Register(nullptr, &plain), STATUS_SUCCESS);
    EXPECT_EQ(Text(plain), kBaseLink);
    // Without a reference the subkey is a bare "#".
    EXPECT_TRUE(sim::RegKeyExists(InterfaceKey() + "\\#"));

    // The interface's own key opens once it is registered.
    HANDLE parameters = nullptr;
    EXPECT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &parameters), STATUS_SUCCESS);
    ZwClose(parameters);

    // The three strings belong to the caller, who frees each one. The free also clears Buffer and
    // Length, so a freed string reads as empty.
    for (UNICODE_STRING* s : {&link, &again, &plain}) {
        RtlFreeUnicodeString(s);
        EXPECT_EQ(s->Buffer, nullptr);
        EXPECT_EQ(s->Length, 0);
    }
}

TEST_F(DeviceInterface, RegistrationRefusals) {
    PDRIVER_OBJECT driver = sim::LoadedDriver(fake::kService);
    PDEVICE_OBJECT not_a_pdo = nullptr;
    // A device object the driver creates itself is not one that a bus driver reported, so it
    // cannot stand as a PDO.
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &not_a_pdo), STATUS_SUCCESS);
    struct Row {
        const char* label;
        PDEVICE_OBJECT device;
        const char16_t* reference;
        NTSTATUS status;
    };
    const Row rows[] = {
        {"a device that is not a PDO", not_a_pdo, u"ref", STATUS_INVALID_DEVICE_REQUEST},
        {"a reference with a path separator", pdo_, u"a\\b", STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        UNICODE_STRING reference;
        RtlInitUnicodeString(&reference, row.reference);
        UNICODE_STRING link{};
        EXPECT_EQ(IoRegisterDeviceInterface(row.device, &kClass, &reference, &link), row.status);
        // The link was zeroed before the call, so a null Buffer shows that a refusal hands out no
        // string that would need freeing.
        EXPECT_EQ(link.Buffer, nullptr);
    }
    // Checked after both rows: a registration that wrote keys before validating its arguments
    // would leave the class key behind.
    EXPECT_FALSE(sim::RegKeyExists(ClassKey()));
    IoDeleteDevice(not_a_pdo);
}

TEST_F(DeviceInterface, EnablingLinksTheDeviceAndDisablingUndoesIt) {
    UNICODE_STRING link{};
    ASSERT_EQ(Register(u"{ref}", &link), STATUS_SUCCESS);
    const std::string control = InterfaceKey() + "\\#{ref}\\Control";
    struct Row {
        const char* label;
        BOOLEAN enable;
        NTSTATUS status;
        bool linked;
    };
    // The rows share one interface and run in order, each starting from the state the row before
    // left. STATUS_OBJECT_NAME_EXISTS is an informational code that passes NT_SUCCESS, while
    // disabling twice yields a real error.
    const Row rows[] = {
        {"enable", TRUE, STATUS_SUCCESS, true},
        {"enable again", TRUE, STATUS_OBJECT_NAME_EXISTS, true},
        {"disable", FALSE, STATUS_SUCCESS, false},
        {"disable again", FALSE, STATUS_OBJECT_NAME_NOT_FOUND, false},
        {"enable after disable", TRUE, STATUS_SUCCESS, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(IoSetDeviceInterfaceState(&link, row.enable), row.status);
        // The lookup uses the link without "\{ref}": the object in the namespace stands for the
        // device, and the reference is not part of its name.
        EXPECT_EQ(sim::DeviceByName(kBaseLink), row.linked ? pdo_ : nullptr);
        EXPECT_EQ(sim::RegGetDword(control, "Linked"), row.linked ? std::optional<uint32_t>(1) : std::nullopt);
        if (row.linked) {
            // A volatile key is not kept across a restart, so "Linked" cannot outlast the link it
            // describes.
            EXPECT_TRUE(sim::RegKeyIsVolatile(control));
        }
    }
    // The user-mode spelling of the link names the same interface.
    UNICODE_STRING user_form;
    std::u16string user_text = Text(link);
    user_text[1] = u'\\';
    RtlInitUnicodeString(&user_form, user_text.c_str());
    // This succeeds because the last row left the interface enabled; after a disabling row it
    // would answer STATUS_OBJECT_NAME_NOT_FOUND.
    EXPECT_EQ(IoSetDeviceInterfaceState(&user_form, FALSE), STATUS_SUCCESS);

    UNICODE_STRING unknown;
    RtlInitUnicodeString(&unknown, u"\\??\\ROOT#MEDIA#0000#{77b07877-b274-4eb8-a50a-c65b89898459}");
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND) << "never registered";
    RtlFreeUnicodeString(&link);
}

TEST_F(DeviceInterface, InterfacesOfOneDeviceShareTheirLinkUntilTheLastIsDisabled) {
    UNICODE_STRING first{}, second{};
    ASSERT_EQ(Register(u"one", &first), STATUS_SUCCESS);
    ASSERT_EQ(Register(u"two", &second), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&first, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&second, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&first, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(sim::DeviceByName(kBaseLink), pdo_) << "the second interface is still enabled";
    // The state is kept per interface and the link per device: "one" loses its Control key at
    // once, although the link it shared with "two" stays.
    EXPECT_FALSE(sim::RegKeyExists(InterfaceKey() + "\\#one\\Control"));
    ASSERT_EQ(IoSetDeviceInterfaceState(&second, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(sim::DeviceByName(kBaseLink), nullptr);
    RtlFreeUnicodeString(&first);
    RtlFreeUnicodeString(&second);
}

TEST_F(DeviceInterface, UnpluggingDisablesWhatTheDriverLeftEnabled) {
    UNICODE_STRING link{};
    ASSERT_EQ(Register(u"{ref}", &link), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // The interface is deliberately still enabled here, so the checks that follow see what the
    // removal itself cleans up.
    sim::UnplugPciFunction(slot_);
    EXPECT_EQ(sim::DeviceByName(kBaseLink), nullptr);
    EXPECT_FALSE(sim::RegKeyExists(InterfaceKey() + "\\#{ref}\\Control"));
    EXPECT_TRUE(sim::RegKeyExists(InterfaceKey() + "\\#{ref}")) << "the registration stays in the registry";
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_NOT_FOUND) << "its device is gone";

    // The same function plugged in again gets the same interface back.
    slot_ = sim::PlugPciFunction(&function_, {0x61});
    pdo_ = sim::PciPhysicalDevice(slot_);
    UNICODE_STRING again{};
    // The old link string was refused after the unplug even though its keys remained. Registering
    // against the new PDO is what precedes a successful enable.
    ASSERT_EQ(Register(u"{ref}", &again), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&again, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(sim::DeviceByName(kBaseLink), pdo_);
    // Unplugging did not take this string back: it is still the caller's to free, like the one
    // from the second registration.
    RtlFreeUnicodeString(&link);
    RtlFreeUnicodeString(&again);
}

TEST_F(DeviceInterface, RtlFreeUnicodeStringFreesOnlyWhatTheSystemAllocated) {
    UNICODE_STRING literal;
    RtlInitUnicodeString(&literal, u"not from pool");
    // The buffer is a string literal, so there is no pool block behind it to free.
    EXPECT_EQ(test::BugCheckRule([&] { RtlFreeUnicodeString(&literal); }), "FREE_UNKNOWN_POOL");

    void* own = ExAllocatePoolWithTag(PagedPool, 16, sim::Tag("mine"));
    // The fields are Length 0, MaximumLength 16 and the buffer. This block does come from pool,
    // but under the caller's tag, which is why the rule differs from the literal's.
    UNICODE_STRING from_caller{0, 16, static_cast<PWSTR>(own)};
    EXPECT_EQ(test::BugCheckRule([&] { RtlFreeUnicodeString(&from_caller); }), "FREE_WRONG_TAG");
    // The refused free left the block allocated, so it is released here under the tag it was
    // allocated with.
    ExFreePoolWithTag(own, sim::Tag("mine"));

    UNICODE_STRING empty{};
    RtlFreeUnicodeString(&empty);  // nothing to free
    EXPECT_EQ(empty.Buffer, nullptr);
}

}  // namespace
