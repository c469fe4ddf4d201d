// The setup library: installation parameters kept per element of a device
// information set, the property-change record of a step, the checks of the
// callers' records, the failure injection of both reads, and the library as
// a system module.
#include <gtest/gtest.h>

#include <cstring>

#include "control/device_setup.h"
#include "control/process.h"
#include "setupapi.h"
#include "windows.h"

namespace {

// Exercises the setup API against simulated device information sets, which the sim functions
// create and fill and the SetupDi calls then read and write. Each test starts with one set holding
// two elements, so a change to one can be checked against the other, and state is reset
// afterwards. Callers must put the right cbSize in a record before passing it in; the tests rely
// on that and also break it on purpose. Failures are read through GetLastError right after the
// call.
class DeviceSetupSets : public ::testing::Test {
protected:
    void SetUp() override {
        set_ = sim::CreateDeviceInfoSet();
        // Both elements have the same hardware part and differ only in the last part of the
        // instance path, so parameters kept by hardware would leak from one to the other.
        first_ = sim::AddDeviceInfoElement(set_, u"PCI\\VEN_1A2B&DEV_0004\\3&1&0");
        second_ = sim::AddDeviceInfoElement(set_, u"PCI\\VEN_1A2B&DEV_0004\\3&1&8");
    }
    // Some tests create a further set and do not destroy it, so clearing up before the next test
    // rests on this call.
    void TearDown() override { sim::ResetDeviceSetup(); }

    // Returns the stored parameters of an element, or the set's own record when element is null.
    // cbSize is filled in first because a record without it is refused. A failed call is reported
    // but does not stop the test, and the caller then gets the zeroed record with Flags 0.
    static SP_DEVINSTALL_PARAMS_W Read(HDEVINFO set, SP_DEVINFO_DATA* element) {
        SP_DEVINSTALL_PARAMS_W params{};
        params.cbSize = sizeof(params);
        EXPECT_TRUE(SetupDiGetDeviceInstallParamsW(set, element, &params)) << GetLastError();
        return params;
    }

    HDEVINFO set_ = nullptr;
    SP_DEVINFO_DATA first_{};
    SP_DEVINFO_DATA second_{};
};

TEST_F(DeviceSetupSets, FlagsWrittenToOneElementStayWithItAcrossCalls) {
    SP_DEVINSTALL_PARAMS_W params = Read(set_, &first_);
    EXPECT_EQ(params.Flags, 0u);
    params.Flags |= DI_QUIETINSTALL | DI_NEEDRESTART;
    // An arbitrary value that is only compared, never used as a window. It shows that fields other
    // than Flags are kept too.
    params.hwndParent = reinterpret_cast<HWND>(0x1234);
    ASSERT_TRUE(SetupDiSetDeviceInstallParamsW(set_, &first_, &params));

    // A later step reads them again, adds a flag and writes back.
    params = Read(set_, &first_);
    // The flag is added to what was read back, so the final check for all three flags fails if
    // either round trip loses one.
    params.Flags |= DI_NEEDREBOOT;
    ASSERT_TRUE(SetupDiSetDeviceInstallParamsW(set_, &first_, &params));

    params = Read(set_, &first_);
    EXPECT_EQ(params.Flags, DWORD(DI_QUIETINSTALL | DI_NEEDRESTART | DI_NEEDREBOOT));
    EXPECT_EQ(params.hwndParent, reinterpret_cast<HWND>(0x1234));
    EXPECT_EQ(Read(set_, &second_).Flags, 0u);  // the other element is untouched
    EXPECT_EQ(Read(set_, nullptr).Flags, 0u);   // and so is the set's own record

    // A new set for the same device starts fresh.
    HDEVINFO other = sim::CreateDeviceInfoSet();
    SP_DEVINFO_DATA again = sim::AddDeviceInfoElement(other, u"PCI\\VEN_1A2B&DEV_0004\\3&1&0");
    EXPECT_EQ(Read(other, &again).Flags, 0u);
    // The instance path is the same as that of first_, yet the new element has its own DevInst and
    // empty flags: the state belongs to the element, not to the path.
    EXPECT_NE(again.DevInst, first_.DevInst);
}

TEST_F(DeviceSetupSets, RefusesRecordsAndHandlesItDidNotHandOut) {
    HDEVINFO other = sim::CreateDeviceInfoSet();
    SP_DEVINFO_DATA foreign = sim::AddDeviceInfoElement(other, u"PCI\\VEN_1A2B&DEV_0005\\3&1&0");
    // A copy of a valid element in which only cbSize is changed, so the size alone can cause the
    // refusal.
    SP_DEVINFO_DATA short_element = first_;
    short_element.cbSize = 28;  // the 32-bit record's size
    // Its address is a readable, non-null pointer that no set was created under, which makes it a
    // handle to be refused by lookup.
    int dummy = 0;
    struct Case {
        const char* label;
        HDEVINFO set;
        SP_DEVINFO_DATA* element;
        DWORD params_size;
        DWORD error;
    } cases[] = {
        {"no such set", &dummy, &first_, sizeof(SP_DEVINSTALL_PARAMS_W), ERROR_INVALID_HANDLE},
        {"element of another set", set_, &foreign, sizeof(SP_DEVINSTALL_PARAMS_W), ERROR_INVALID_PARAMETER},
        {"element record of a wrong size", set_, &short_element, sizeof(SP_DEVINSTALL_PARAMS_W),
         ERROR_INVALID_PARAMETER},
        {"parameters of the 32-bit size", set_, &first_, 556, ERROR_INVALID_USER_BUFFER},
        {"parameters without a size", set_, &first_, 0, ERROR_INVALID_USER_BUFFER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SP_DEVINSTALL_PARAMS_W params{};
        params.cbSize = c.params_size;
        // A marker for the write below: if a refused call stored the record after all, first_
        // would no longer read back 0 at the end.
        params.Flags = DI_NEEDREBOOT;
        SetLastError(0);
        EXPECT_FALSE(SetupDiGetDeviceInstallParamsW(c.set, c.element, &params));
        EXPECT_EQ(GetLastError(), c.error);
        // Cleared again between the two calls, so the write has to report the error itself and
        // cannot pass on the code left by the read.
        SetLastError(0);
        EXPECT_FALSE(SetupDiSetDeviceInstallParamsW(c.set, c.element, &params));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(Read(set_, &first_).Flags, 0u);  // no refused write landed
    EXPECT_TRUE(sim::DestroyDeviceInfoSet(other));
    // Destroying the set made its handle invalid, so the second attempt reports failure.
    EXPECT_FALSE(sim::DestroyDeviceInfoSet(other));
}

TEST_F(DeviceSetupSets, PropertyChangeRecordIsReadWithItsHeader) {
    SP_PROPCHANGE_PARAMS change{};
    // cbSize describes the header alone; the size of the whole record goes in as the separate
    // buffer length.
    change.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    DWORD required = 0;
    SetLastError(0);
    // Before a record is stored the read fails even though the buffer and header are valid. The
    // same arguments succeed below once there is one.
    EXPECT_FALSE(SetupDiGetClassInstallParamsW(set_, &first_, &change.ClassInstallHeader, sizeof(change), &required));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_CLASSINSTALL_PARAMS));

    sim::SetPropertyChangeParams(set_, first_, DICS_DISABLE);
    ASSERT_TRUE(SetupDiGetClassInstallParamsW(set_, &first_, &change.ClassInstallHeader, sizeof(change), &required));
    EXPECT_EQ(required, sizeof(SP_PROPCHANGE_PARAMS));
    EXPECT_EQ(change.ClassInstallHeader.InstallFunction, DWORD(DIF_PROPERTYCHANGE));
    EXPECT_EQ(change.StateChange, DWORD(DICS_DISABLE));
    // The test passed only the state change, so the global scope was filled in by
    // SetPropertyChangeParams.
    EXPECT_EQ(change.Scope, DWORD(DICS_FLAG_GLOBAL));

    // Too small a buffer: nothing copied, the size told.
    SP_PROPCHANGE_PARAMS small{};
    small.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    // The successful read left the full size here, so it is reset to prove that the failing call
    // reports it too.
    required = 0;
    // 12 bytes would hold the 8-byte header and StateChange but not the rest of the 20-byte
    // record. A partial copy would therefore show in StateChange, which must stay 0.
    EXPECT_FALSE(SetupDiGetClassInstallParamsW(set_, &first_, &small.ClassInstallHeader, 12, &required));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(required, sizeof(SP_PROPCHANGE_PARAMS));
    EXPECT_EQ(small.StateChange, 0u);
    // A header with the whole record's size in cbSize is refused.
    small.ClassInstallHeader.cbSize = sizeof(small);
    EXPECT_FALSE(SetupDiGetClassInstallParamsW(set_, &first_, &small.ClassInstallHeader, sizeof(small), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));
    // The other element has none.
    EXPECT_FALSE(SetupDiGetClassInstallParamsW(set_, &second_, &change.ClassInstallHeader, sizeof(change), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_CLASSINSTALL_PARAMS));
    // Cleared after the step.
    sim::SetClassInstallParams(set_, first_, nullptr, 0);
    EXPECT_FALSE(SetupDiGetClassInstallParamsW(set_, &first_, &change.ClassInstallHeader, sizeof(change), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_CLASSINSTALL_PARAMS));
}

TEST_F(DeviceSetupSets, InjectedFailuresFailTheReadsWithTheirCodeUntilEnded) {
    // A valid record is stored first, so that the class read can fail only through the injection.
    sim::SetPropertyChangeParams(set_, first_, DICS_ENABLE);
    SP_DEVINSTALL_PARAMS_W params{};
    params.cbSize = sizeof(params);
    SP_PROPCHANGE_PARAMS change{};
    change.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);

    sim::FailDeviceInstallParamsRead(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(SetupDiGetDeviceInstallParamsW(set_, &first_, &params));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    // The injection touches one kind of read; the other goes on working while it is active. The
    // second half checks the same the other way round.
    EXPECT_TRUE(SetupDiGetClassInstallParamsW(set_, &first_, &change.ClassInstallHeader, sizeof(change), nullptr));
    sim::FailDeviceInstallParamsRead(0);
    EXPECT_TRUE(SetupDiGetDeviceInstallParamsW(set_, &first_, &params));

    sim::FailClassInstallParamsRead(ERROR_GEN_FAILURE);
    EXPECT_FALSE(SetupDiGetClassInstallParamsW(set_, &first_, &change.ClassInstallHeader, sizeof(change), nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
    EXPECT_TRUE(SetupDiGetDeviceInstallParamsW(set_, &first_, &params));
    sim::FailClassInstallParamsRead(0);
    // The record stored at the start is still there, so the injected failure hid it without
    // removing it.
    EXPECT_TRUE(SetupDiGetClassInstallParamsW(set_, &first_, &change.ClassInstallHeader, sizeof(change), nullptr));
}

TEST_F(DeviceSetupSets, TheLibraryIsASystemModuleWithItsExports) {
    PEPROCESS process = sim::CreateProcess("setup.exe");
    // The module is loaded, used and freed as this process.
    sim::ProcessScope scope(process);
    HMODULE module = LoadLibraryW(u"setupapi.dll");
    ASSERT_NE(module, nullptr);
    // decltype takes the signature from the header's declaration, so the pointer's type follows
    // the header if that changes.
    auto get = reinterpret_cast<decltype(&SetupDiGetDeviceInstallParamsW)>(
        GetProcAddress(module, "SetupDiGetDeviceInstallParamsW"));
    auto put = reinterpret_cast<decltype(&SetupDiSetDeviceInstallParamsW)>(
        GetProcAddress(module, "SetupDiSetDeviceInstallParamsW"));
    ASSERT_NE(get, nullptr);
    ASSERT_NE(put, nullptr);
    ASSERT_NE(GetProcAddress(module, "SetupDiGetClassInstallParamsW"), nullptr);
    // Read goes through the directly linked function while put and get come from the module. Both
    // work on the same set, so they must share one state.
    SP_DEVINSTALL_PARAMS_W params = Read(set_, &second_);
    params.Flags = DI_NEEDRESTART;
    ASSERT_TRUE(put(set_, &second_, &params));
    // Wipes the flag just written, so it can only return through get. The wipe takes cbSize with
    // it, which has to be set again or the call is refused.
    std::memset(&params, 0, sizeof(params));
    params.cbSize = sizeof(params);
    ASSERT_TRUE(get(set_, &second_, &params));
    EXPECT_EQ(params.Flags, DWORD(DI_NEEDRESTART));
    EXPECT_TRUE(FreeLibrary(module));
    sim::EndProcess(process);
}

}  // namespace
