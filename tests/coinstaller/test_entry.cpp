// The co-installer's entry over the setup library: the element's
// installation parameters read and written back, the property-change
// record, and failing reads.
#include <gtest/gtest.h>

#include "coinst_fixture.h"
#include "control/device_setup.h"
#include "setupapi.h"

// Calls the co-installer's exported entry as device setup would, on a simulated device information
// set that holds one element. The fixture's set and element are shared by the calls of a test, so
// flags written back in one step are there for the next. Results are judged from outside: by the
// returned error code, the element's flags and the message boxes shown. Failures of the two
// parameter reads are armed in the simulation and have to be cleared again after a test.
extern "C" DWORD CALLBACK CoDeviceInstall(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                          PSP_DEVINFO_DATA DeviceInfoData, PCOINSTALLER_CONTEXT_DATA Context);

namespace {

class Entry : public coinsttest::CoinstTest {
protected:
    void SetUp() override {
        CoinstTest::SetUp();
        set_ = sim::CreateDeviceInfoSet();
        element_ = sim::AddDeviceInfoElement(set_, u"PCI\\VEN_1D1F&DEV_4B34&SUBSYS_4B341D1F&REV_09\\4&1&0&00E0");
    }
    void TearDown() override {
        // Zero disarms a read failure; the last test, for one, ends with error 87 still armed.
        sim::FailDeviceInstallParamsRead(0);
        sim::FailClassInstallParamsRead(0);
        sim::DestroyDeviceInfoSet(set_);
        CoinstTest::TearDown();
    }
    // Reads the flags back from the element itself, so it sees what the entry stored there.
    // SetupAPI checks cbSize, which therefore has to be set before the call.
    DWORD ElementFlags() {
        SP_DEVINSTALL_PARAMS_W params{};
        params.cbSize = sizeof params;
        EXPECT_TRUE(SetupDiGetDeviceInstallParamsW(set_, &element_, &params));
        return params.Flags;
    }

    HDEVINFO set_ = nullptr;
    SP_DEVINFO_DATA element_{};
};

TEST_F(Entry, ARaisedQuotaFlagsTheElementForARestart) {
    sim::RegSetDword(coinsttest::kQuotaKey, "GDIProcessHandleQuota", 20000);
    // 100 is too low while the GDI quota above is already met, so this value alone gives cause for
    // the restart.
    sim::RegSetDword(coinsttest::kQuotaKey, "UserProcessHandleQuota", 100);
    EXPECT_EQ(CoDeviceInstall(DIF_NEWDEVICEWIZARD_FINISHINSTALL, set_, &element_, nullptr), 0u);
    EXPECT_EQ(ElementFlags() & (DI_NEEDRESTART | DI_NEEDREBOOT), DWORD(DI_NEEDRESTART | DI_NEEDREBOOT));
    // The later steps of the set see the flags: the panel is not started.
    EXPECT_EQ(CoDeviceInstall(DIF_DESTROYPRIVATEDATA, set_, &element_, nullptr), 0u);
    ASSERT_EQ(sim::MessageBoxesShown().size(), 1u);  // the restart question instead
}

TEST_F(Entry, FailingReadsAnswerTheirErrorAndShowABoxOnlyWithKnownParameters) {
    struct Case {
        const char* label;
        DWORD install_read_error;
        DWORD class_read_error;
        DWORD answer;
        const char* box;
    } cases[] = {
        {"installation parameters", 87, 0, 87, nullptr},
        {"property-change record", 0, ERROR_NO_CLASSINSTALL_PARAMS, ERROR_NO_CLASSINSTALL_PARAMS,
         "Could not get Class Installation Parameters."},
    };
    // An error of 0 leaves that read working, so each row fails exactly one of the two reads.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sim::ScriptMessageBoxes({});
        sim::FailDeviceInstallParamsRead(c.install_read_error);
        sim::FailClassInstallParamsRead(c.class_read_error);
        // The record is present in both rows, so the second row's error comes from the armed read
        // and not from an absent record.
        sim::SetPropertyChangeParams(set_, element_, DICS_ENABLE);
        EXPECT_EQ(CoDeviceInstall(DIF_PROPERTYCHANGE, set_, &element_, nullptr), c.answer);
        const auto boxes = sim::MessageBoxesShown();
        EXPECT_EQ(boxes.size(), c.box ? 1u : 0u);
        // EXPECT_EQ does not stop the test, so the size is checked again before boxes[0] is
        // touched.
        if (c.box && boxes.size() == 1) {
            EXPECT_EQ(boxes[0].text, c.box);
        }
    }
}

TEST_F(Entry, FunctionsOutsideTheCoInstallersStepsAnswerSuccessAtOnce) {
    // This read would make the entry answer 87, as the test above shows; an answer of 0 means the
    // entry returned without depending on it.
    sim::FailDeviceInstallParamsRead(87);
    for (DI_FUNCTION function : {DI_FUNCTION(DIF_SELECTBESTCOMPATDRV), DI_FUNCTION(DIF_ALLOW_INSTALL),
                                 DI_FUNCTION(DIF_INSTALLDEVICEFILES), DI_FUNCTION(DIF_REGISTER_COINSTALLERS)}) {
        SCOPED_TRACE(function);
        EXPECT_EQ(CoDeviceInstall(function, set_, &element_, nullptr), 0u);
    }
}

}  // namespace
