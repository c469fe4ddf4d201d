// The ASIO driver's COM server as a host meets it: the installed module
// loaded from the machine's C: drive, asked for its class factory, and
// created through COM by the class id the machine registered.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// The machine's kernel-side headers first: their registry constants are
// the ones user mode's winreg.h leaves alone when already defined.
#include "control/process.h"
#include "control/registry.h"
#include "machine/machine.h"

#include "asio_interface.h"
#include "com_base.h"
#include "com_server.h"
#include "objbase.h"
#include "shared/asio_class_id.h"

namespace {

// Also passed as the interface id: CreateInstance and CoCreateInstance get it as the IID, and what
// they return is cast to IASIO.
constexpr CLSID kCardClass = CLSID_NixoraK4Asio;
constexpr CLSID kUnknownClass = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr char kModulePath[] = "C:\\Windows\\SysWOW64\\QBASIO9-32.dll";
const std::string kDevicesKey = std::string(sim::Machine::kParametersKey) + "\\Devices";

// Each test gets a fresh machine, host process and module load. Most tests call the two exports
// directly, which bypasses COM's registry lookup; only the CoCreateInstance test goes through it.
class ComServerTest : public ::testing::Test {
protected:
    // The machine comes first because it installs the module that LoadLibraryA opens. The process
    // scope is in force before COM starts, so CoInitialize and the load both run inside the host
    // process. A failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        machine_ = std::make_unique<sim::Machine>();
        process_ = sim::CreateProcess("asiohost.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        module_ = LoadLibraryA(kModulePath);
        ASSERT_NE(module_, nullptr) << "the machine installs the ASIO driver";
        get_class_object_ = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module_, "DllGetClassObject"));
        can_unload_now_ = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module_, "DllCanUnloadNow"));
        ASSERT_TRUE(get_class_object_ && can_unload_now_);
    }
    // Undoes SetUp backwards. The test's own module reference goes first, then
    // CoFreeUnusedLibraries lets COM drop modules it loaded itself, which has to happen before
    // CoUninitialize. The scope ends before the process it refers to.
    void TearDown() override {
        // Null when SetUp stopped before or at the load.
        if (module_) FreeLibrary(module_);
        CoFreeUnusedLibraries();
        CoUninitialize();
        scope_.reset();
        sim::EndProcess(process_);
        machine_.reset();
    }

    // Hands the caller one reference to Release. A refusal is only an EXPECT failure and returns
    // null, so callers assert on the pointer before using it.
    IClassFactory* Factory() {
        PVOID object = nullptr;
        EXPECT_EQ(get_class_object_(kCardClass, IID_IClassFactory, &object), S_OK);
        return static_cast<IClassFactory*>(object);
    }

    std::unique_ptr<sim::Machine> machine_;
    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::ProcessScope> scope_;
    HMODULE module_ = nullptr;
    LPFNGETCLASSOBJECT get_class_object_ = nullptr;
    LPFNCANUNLOADNOW can_unload_now_ = nullptr;
};

TEST_F(ComServerTest, FactoryOfAStartedCardOpensItsPublishedAsioDevice) {
    ASSERT_EQ(machine_->LoadDriver(), STATUS_SUCCESS);
    ASSERT_EQ(machine_->AddAndStartCard(machine_->PlugCard()), STATUS_SUCCESS);
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    // The downcast relies on the module's factory being a CClassFactory. The entry is held by
    // reference, so it is read before the factory is released.
    const ProductEntry& entry = static_cast<CClassFactory*>(factory)->Entry();
    EXPECT_STREQ(entry.DisplayName, "Nixora K4");
    EXPECT_STREQ(entry.DevicePath, "\\\\.\\nixorak4Asio000");
    EXPECT_TRUE(entry.ClassId == kCardClass);
    factory->Release();
}

// What the kernel service left under its Devices key decides whether the
// class is served and which device its objects open.
TEST_F(ComServerTest, DevicesKeyDecidesTheRow) {
    // A null path means the class must be refused, while an empty one means it is served with no
    // device. The key flag keeps a missing key apart from an existing key without values, which
    // give opposite results.
    struct Case {
        const char* label;
        bool key;
        std::vector<const char*> values;  // written in this order
        HRESULT result;
        const char* path;
    };
    const Case cases[] = {
        {"no Devices key: usable, empty path", false, {}, S_OK, ""},
        {"published device", true, {"nixorak4Asio000"}, S_OK, "\\\\.\\nixorak4Asio000"},
        {"first name with Asio wins",
         true,
         {"Other", "nixorak4Asio002", "nixorak4Asio000"},
         S_OK,
         "\\\\.\\nixorak4Asio002"},
        {"key without an Asio name", true, {"Other"}, CLASS_E_CLASSNOTAVAILABLE, nullptr},
        {"empty key", true, {}, CLASS_E_CLASSNOTAVAILABLE, nullptr},
        {"match is case-sensitive", true, {"nixorak4ASIO000"}, CLASS_E_CLASSNOTAVAILABLE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears what the previous row wrote; otherwise an earlier Asio name could still win in a
        // later row.
        sim::RegDeleteTree(kDevicesKey);
        if (c.key) sim::RegCreateKey(kDevicesKey);
        // Every name gets the same data, so only the names and their order can tell the rows
        // apart. With Other, 002, 000 the answer is 002: the first match in order, not the lowest
        // number.
        for (const char* value : c.values) sim::RegSetDword(kDevicesKey, value, 0xC216);
        // Starts as a non-null marker, so the null check below proves that a refused call clears
        // the out pointer.
        PVOID object = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(get_class_object_(kCardClass, IID_IClassFactory, &object), c.result);
        if (!c.path) {
            EXPECT_EQ(object, nullptr);
            continue;
        }
        ASSERT_NE(object, nullptr);
        auto* factory = static_cast<IClassFactory*>(object);
        EXPECT_STREQ(static_cast<CClassFactory*>(factory)->Entry().DevicePath, c.path);
        factory->Release();
    }
}

// The interface is checked before the class: an unknown class asked for an unsupported interface
// gives E_NOINTERFACE, and CLASS_E_CLASSNOTAVAILABLE appears only once the interface is
// acceptable.
TEST_F(ComServerTest, OnlyFactoryInterfacesOfKnownClassesAreServed) {
    struct Case {
        const char* label;
        CLSID clsid;
        IID iid;
        HRESULT result;
    };
    const Case cases[] = {
        {"class factory", kCardClass, IID_IClassFactory, S_OK},
        {"unknown", kCardClass, IID_IUnknown, S_OK},
        {"another interface of a known class", kCardClass, kCardClass, E_NOINTERFACE},
        {"another interface of an unknown class", kUnknownClass, kCardClass, E_NOINTERFACE},
        {"unknown class", kUnknownClass, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"placeholder row's null class", GUID_NULL, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PVOID object = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(get_class_object_(c.clsid, c.iid, &object), c.result);
        if (c.result != S_OK) {
            EXPECT_EQ(object, nullptr);
            continue;
        }
        // Some rows ask for IUnknown, so the result is handled through that base. QueryInterface
        // must return the same address, and the reference it adds is released separately from the
        // first one.
        auto* factory = static_cast<IUnknown*>(object);
        PVOID again = nullptr;
        EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, &again), S_OK);
        EXPECT_EQ(again, object);
        static_cast<IUnknown*>(again)->Release();
        EXPECT_EQ(factory->QueryInterface(kCardClass, &again), E_NOINTERFACE);
        EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
        factory->Release();
    }
    EXPECT_EQ(get_class_object_(kCardClass, IID_IClassFactory, nullptr), E_POINTER);
}

// A host holding a factory, or a lock, keeps the library loaded; an unlock
// without a lock does not cancel a later one.
TEST_F(ComServerTest, LibraryStaysWhileAFactoryOrALockIsHeld) {
    EXPECT_EQ(can_unload_now_(), S_OK);
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(can_unload_now_(), S_FALSE) << "live factory";
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    // The lock outlives the factory that took it: with no factory left, only the lock can account
    // for the S_FALSE that follows.
    factory->Release();
    EXPECT_EQ(can_unload_now_(), S_FALSE) << "locked";

    factory = Factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    // The first unlock takes the lock count from 1 to 0 and this one must leave it at 0. Were it
    // to reach -1, the next lock would only bring it back to 0 and the library would report that
    // it can unload.
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);  // one too many
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(can_unload_now_(), S_FALSE) << "the later lock holds";
    // Locks belong to the library and not to one factory, so a new factory can remove the lock
    // taken through an earlier one.
    factory = Factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(can_unload_now_(), S_OK);
}

TEST_F(ComServerTest, CreateInstanceChecksItsArgumentsBeforeMakingTheDriver) {
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    struct Case {
        const char* label;
        // The factory serves as the outer object only because it is a non-null IUnknown. COM
        // allows an aggregated creation to ask for nothing but IUnknown, so that row is refused.
        IUnknown* outer;
        IID iid;
        bool out;
        HRESULT result;
    };
    const Case cases[] = {
        {"no out", nullptr, kCardClass, false, E_POINTER},
        {"aggregated, not asking for IUnknown", factory, kCardClass, true, E_NOINTERFACE},
        {"an interface the driver has not", nullptr, IID_IClassFactory, true, E_NOINTERFACE},
        {"the driver's interface", nullptr, kCardClass, true, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PVOID object = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(factory->CreateInstance(c.outer, c.iid, c.out ? &object : nullptr), c.result);
        // Without an out pointer the call never sees object, which then keeps its marker value, so
        // the null check is limited to rows that passed one.
        if (c.out && c.result != S_OK) {
            EXPECT_EQ(object, nullptr);
        }
        if (c.result == S_OK) static_cast<IASIO*>(object)->Release();
    }
    // Released before the count is read, so that the factory cannot be what keeps an object alive.
    factory->Release();
    EXPECT_EQ(CUnknown::ObjectCount(), 0) << "a refused creation leaves no object behind";
}

// The machine's registration leads COM to the module's factory. Without a
// card there is no ASIO device: the host still gets the driver, whose init
// fails and names the step.
TEST_F(ComServerTest, CoCreateInstanceReachesTheInstalledFactory) {
    EXPECT_EQ(sim::RegGetString("HKLM\\SOFTWARE\\ASIO\\Nixora K4", "CLSID"), NixoraK4AsioClassIdText);
    EXPECT_EQ(sim::RegGetString("HKLM\\SOFTWARE\\ASIO\\Nixora K4", "Description"), "Nixora K4");
    const std::string server =
        std::string("HKLM\\SOFTWARE\\Classes\\CLSID\\") + NixoraK4AsioClassIdText + "\\InprocServer32";
    EXPECT_EQ(sim::RegGetString(server, "ThreadingModel"), "Both");
    PVOID object = nullptr;
    // COM finds the server through the registry keys checked above, loads it and asks its factory
    // for the object.
    ASSERT_EQ(CoCreateInstance(kCardClass, nullptr, CLSCTX_INPROC_SERVER, kCardClass, &object), S_OK);
    auto* driver = static_cast<IASIO*>(object);
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    // Filled beforehand so that a call that leaves the buffer alone fails the comparison.
    char message[ASIOErrorMessageBytes] = "x";
    driver->getErrorMessage(message);
    EXPECT_STREQ(message, "Error connecting to kernel mode driver.");
    // Zero shows that the caller held the sole reference and that the failed init kept none. The
    // library can then unload.
    EXPECT_EQ(driver->Release(), 0u);
    EXPECT_EQ(can_unload_now_(), S_OK);
    // COM refuses here at its registry lookup, hence a different code from the one
    // DllGetClassObject gives for the same class.
    EXPECT_EQ(CoCreateInstance(kUnknownClass, nullptr, CLSCTX_INPROC_SERVER, kCardClass, &object), REGDB_E_CLASSNOTREG);
}

}  // namespace
