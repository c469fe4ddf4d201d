/*
 * Gives each test an empty simulated registry with two classes pointing at the test server, and a
 * thread on which COM is initialised once. TearDown frees unused servers while COM is still up,
 * then undoes the initialisation, the C: drive root and the registry.
 */
#pragma once
// A registry holding the test server's classes, and an initialised thread.
#include <gtest/gtest.h>

#include <string>

#include "control/com.h"
#include "control/registry.h"
#include "objbase.h"
#include "server/widget.h"

namespace com_test {

inline std::string RegistryForm(REFCLSID clsid) {
    // 38 characters of braces, digits and dashes plus the terminator, which the returned string
    // leaves out.
    OLECHAR text[39];
    StringFromGUID2(clsid, text, 39);
    return std::string(text, text + 38);
}

inline void Register(REFCLSID clsid, const std::string& module_path) {
    sim::RegSetString("HKLM\\SOFTWARE\\Classes\\CLSID\\" + RegistryForm(clsid) + "\\InprocServer32", "", module_path);
}

class ComTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::RegReset();
        Register(CLSID_TestWidget, NXK4_COM_TEST_SERVER);
        Register(CLSID_TestUnserved, NXK4_COM_TEST_SERVER);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override {
        CoFreeUnusedLibraries();
        CoUninitialize();
        sim::SetCDriveRoot({});
        sim::RegReset();
    }

    // The caller owns the one reference returned.
    IWidget* CreateWidget() {
        PVOID object = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IWidget, &object), S_OK);
        return static_cast<IWidget*>(object);
    }
};

}  // namespace com_test
