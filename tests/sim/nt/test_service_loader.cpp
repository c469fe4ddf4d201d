// The service loader: a module found through the service's ImagePath,
// DriverEntry with the service key, unload and the module unmapped, the
// refusals, and builtin drivers in place of modules.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "control/bugcheck.h"
#include "control/objects.h"
#include "control/pnp.h"
#include "control/pool.h"
#include "control/registry.h"
#include "control/version.h"
#include "nt/io_manager.h"
#include "support/test_support.h"
#include "wdm.h"

namespace {

// The loader is called with this bare name, while the registry helpers use the full key below. The
// last part of that key must stay the same name, or the tests would prepare a key the loader does
// not read.
constexpr char16_t kService[] = u"nxk4test";
constexpr char kServiceKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\nxk4test";
// Used in three ways: its folder becomes the module directory, its file name goes into ImagePath,
// and the full path is what ModuleMapped() asks about.
const std::filesystem::path kModule = NXK4_TEST_DRIVER_MODULE;

bool ModuleMapped() {
    // RTLD_NOLOAD returns a handle only if the module is already mapped and never maps it. A
    // handle obtained this way still adds a reference, so it must be closed, or a later unload
    // could not unmap the module.
    void* handle = dlopen(kModule.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

void SetImagePath(uint32_t type, const std::string& path) {
    // Widens byte by byte, which is right for ASCII paths only.
    std::u16string wide(path.begin(), path.end());
    // The terminator is stored as part of the value, so the size includes it: a two-character path
    // gives (2 + 1) * 2 = 6 bytes.
    wide += u'\0';
    sim::RegValue value{type, std::vector<uint8_t>(wide.size() * 2)};
    std::memcpy(value.data.data(), wide.data(), value.data.size());
    sim::RegSet(kServiceKey, "ImagePath", value);
}

class ServiceLoader : public ::testing::Test {
protected:
    void SetUp() override {
        sim::RegReset();
        // A baseline instead of an expected zero, so blocks that were outstanding before the test
        // are not counted against it.
        pool_blocks_ = sim::PoolOutstanding().size();
        sim::SetModuleDirectory(kModule.parent_path().string());
        SetImagePath(REG_EXPAND_SZ, "\\SystemRoot\\System32\\drivers\\" + kModule.filename().string());
    }
    void TearDown() override {
        // Covers tests that stop at a failed assertion with the driver still loaded. It comes
        // before the registry reset because the test driver's unload still writes to its service
        // key.
        if (sim::LoadedDriver(kService)) sim::UnloadDriver(kService);
        // The builtin entry, the module directory and the registry outlive the fixture object, so
        // they are put back here for the tests that follow.
        sim::SetBuiltinDriver(kService, nullptr);
        sim::SetModuleDirectory(NXK4_MODULE_DIR_DEFAULT);
        sim::RegReset();
        EXPECT_EQ(sim::PoolOutstanding().size(), pool_blocks_) << sim::PoolLeakReport();
    }
    size_t pool_blocks_ = 0;
};

TEST_F(ServiceLoader, LoadsTheModuleCallsDriverEntryAndUnloadsIt) {
    // If the module were mapped beforehand, the later checks that it appears and disappears would
    // prove nothing.
    ASSERT_FALSE(ModuleMapped());
    ASSERT_EQ(sim::LoadDriver(kService), STATUS_SUCCESS);
    EXPECT_TRUE(ModuleMapped());
    PDRIVER_OBJECT driver = sim::LoadedDriver(u"NXK4TEST");
    ASSERT_NE(driver, nullptr) << "service names compare without case";
    EXPECT_EQ(std::u16string(driver->DriverName.Buffer, driver->DriverName.Length / 2), u"\\Driver\\nxk4test");
    // SetUp() started from an empty registry, so this value was written during the load. It shows
    // the path in the kernel's \Registry\Machine form, not the HKLM form used by the helpers.
    EXPECT_EQ(sim::RegGetString(kServiceKey, "EntryPath"),
              "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\nxk4test");
    EXPECT_NE(sim::DeviceByName(u"\\Device\\NxkTestModule"), nullptr);
    // The refused second load must leave the first one intact, which the successful unload below
    // depends on.
    EXPECT_EQ(sim::LoadDriver(kService), STATUS_IMAGE_ALREADY_LOADED);

    ASSERT_EQ(sim::UnloadDriver(kService), STATUS_SUCCESS);
    EXPECT_EQ(sim::RegGetDword(kServiceKey, "Unloaded"), 1u);
    EXPECT_EQ(sim::LoadedDriver(kService), nullptr);
    EXPECT_EQ(sim::DeviceByName(u"\\Device\\NxkTestModule"), nullptr);
    EXPECT_FALSE(ModuleMapped()) << "the module is unmapped after unload";
    EXPECT_EQ(sim::UnloadDriver(kService), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ServiceLoader, TheImagePathFormsThatNameAModule) {
    const std::string file = kModule.filename().string();
    std::string upper = file;
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    struct Row {
        const char* label;
        uint32_t type;
        std::string path;
        NTSTATUS status;
    };
    const Row rows[] = {
        {"REG_SZ relative to the system root", REG_SZ, "System32\\drivers\\" + file, STATUS_SUCCESS},
        {"a file name in another letter case", REG_EXPAND_SZ, "\\SystemRoot\\System32\\drivers\\" + upper,
         STATUS_SUCCESS},
        {"a module that is not there", REG_SZ, "System32\\drivers\\absent.sys", STATUS_DRIVER_UNABLE_TO_LOAD},
        {"ImagePath of another type", REG_BINARY, file, STATUS_DRIVER_UNABLE_TO_LOAD},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        SetImagePath(row.type, row.path);
        EXPECT_EQ(sim::LoadDriver(kService), row.status);
        // One check for both outcomes: mapped after a successful load, not mapped after a refused
        // one.
        EXPECT_EQ(ModuleMapped(), NT_SUCCESS(row.status));
        if (NT_SUCCESS(row.status)) {
            // Each row must start with nothing loaded, or the next load would be refused as a
            // duplicate.
            EXPECT_EQ(sim::UnloadDriver(kService), STATUS_SUCCESS);
        }
    }
}

TEST_F(ServiceLoader, LoadRefusals) {
    // A file that is no module.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "nxk4-loader-test";
    std::filesystem::create_directories(folder);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the loader opens the file.
    std::ofstream(folder / "junk.sys") << "not an ELF file";
    struct Row {
        const char* label;
        std::function<void()> setup;
        NTSTATUS status;
    };
    // Each setup spoils one thing in an otherwise working configuration. In the last row the
    // driver is told to return 0xC0000182, and the load must hand that same status back to its
    // caller.
    const Row rows[] = {
        {"no service key", [] { sim::RegDeleteTree(kServiceKey); }, STATUS_OBJECT_NAME_NOT_FOUND},
        {"a file that is not a module",
         [&] {
             sim::SetModuleDirectory(folder.string());
             SetImagePath(REG_SZ, "System32\\drivers\\junk.sys");
         },
         STATUS_DRIVER_UNABLE_TO_LOAD},
        {"a failing DriverEntry", [] { sim::RegSetDword(kServiceKey, "EntryStatus", 0xC0000182); },
         STATUS_DEVICE_CONFIGURATION_ERROR},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Run again for each row because the previous one deleted the key, changed the module
        // directory or left a failing EntryStatus behind.
        SetUp();
        row.setup();
        EXPECT_EQ(sim::LoadDriver(kService), row.status);
        EXPECT_EQ(sim::LoadedDriver(kService), nullptr);
        EXPECT_FALSE(ModuleMapped()) << "a failed load leaves no module mapped";
    }
    std::filesystem::remove_all(folder);
}

NTSTATUS NTAPI BuiltinEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    static UNICODE_STRING device_name = RTL_CONSTANT_STRING(u"\\Device\\NxkBuiltin");
    PDEVICE_OBJECT device = nullptr;
    // Checked inside the entry routine, because the path is an argument that the test body never
    // sees.
    EXPECT_EQ(std::u16string(registry_path->Buffer, registry_path->Length / 2),
              u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\nxk4test");
    return IoCreateDevice(driver, 0, &device_name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
}
VOID NTAPI LeavesItsDevice(PDRIVER_OBJECT) {}
// Deleting the head of the driver's device list is enough here, as BuiltinEntry creates a single
// device.
VOID NTAPI DeletesItsDevice(PDRIVER_OBJECT driver) { IoDeleteDevice(driver->DeviceObject); }

TEST_F(ServiceLoader, ABuiltinDriverStandsInForTheModuleAndItsUnloadIsChecked) {
    // SetUp() has still written a valid ImagePath, so the unmapped module below shows that the
    // builtin entry takes precedence over it.
    sim::SetBuiltinDriver(kService, BuiltinEntry);
    ASSERT_EQ(sim::LoadDriver(kService), STATUS_SUCCESS);
    EXPECT_FALSE(ModuleMapped());
    PDRIVER_OBJECT driver = sim::LoadedDriver(kService);
    ASSERT_NE(driver, nullptr);
    // BuiltinEntry sets no DriverUnload. The refusal must leave the same driver object loaded,
    // since the steps below go on using it.
    EXPECT_EQ(sim::UnloadDriver(kService), STATUS_INVALID_DEVICE_REQUEST) << "a driver without an unload routine";
    EXPECT_EQ(sim::LoadedDriver(kService), driver);

    driver->DriverUnload = LeavesItsDevice;
    EXPECT_EQ(test::BugCheckRule([] { sim::UnloadDriver(kService); }), "DRIVER_UNLOADED_WITH_DEVICES");
    // The bug check broke off the unload halfway, so the device and then the driver object are
    // removed by hand. Otherwise the second load would meet leftovers of the first.
    IoDeleteDevice(driver->DeviceObject);
    sim::nt::DeleteDriverObject(driver);

    ASSERT_EQ(sim::LoadDriver(kService), STATUS_SUCCESS);
    // The second load made a new driver object, so the unload routine has to be set again.
    sim::LoadedDriver(kService)->DriverUnload = DeletesItsDevice;
    EXPECT_EQ(sim::UnloadDriver(kService), STATUS_SUCCESS);
    EXPECT_EQ(sim::DeviceByName(u"\\Device\\NxkBuiltin"), nullptr);
}

TEST(Version, PsGetVersionAnswersTheMachinesVersion) {
    struct Row {
        ULONG major, minor, build;
    };
    for (const Row& row : {Row{6, 1, 7601}, Row{10, 0, 19045}}) {
        SCOPED_TRACE(row.build);
        sim::SetOsVersion(row.major, row.minor, row.build);
        ULONG major = 0, minor = 0, build = 0;
        WCHAR text[8] = u"x";
        // Starts with a length of 2 bytes in a 16-byte buffer, so the expected zero length has to
        // be set by the call.
        UNICODE_STRING service_pack{2, sizeof text, text};
        EXPECT_FALSE(PsGetVersion(&major, &minor, &build, &service_pack)) << "not a checked build";
        EXPECT_EQ(major, row.major);
        EXPECT_EQ(minor, row.minor);
        EXPECT_EQ(build, row.build);
        EXPECT_EQ(service_pack.Length, 0) << "no service pack";
    }
    // All four outputs are optional, and the return value does not depend on them.
    EXPECT_FALSE(PsGetVersion(nullptr, nullptr, nullptr, nullptr));
}

}  // namespace
