// The co-installer's entry: Windows device setup calls it at each step for
// the card's device element.
#include "card_presence.h"
#include "coinst.h"
#include "setupapi.h"

namespace {

// The device-setup calls of one step on its element.
class SetupApiCalls : public coinst::DeviceSetupCalls {
public:
    SetupApiCalls(HDEVINFO set, PSP_DEVINFO_DATA element) : set_(set), element_(element) {}

    bool ReadInstallParams(DWORD& flags, HWND& parent) override {
        params_ = {};
        params_.cbSize = sizeof params_;
        if (!SetupDiGetDeviceInstallParamsW(set_, element_, &params_)) return false;
        flags = params_.Flags;
        parent = params_.hwndParent;
        return true;
    }
    bool WriteInstallFlags(DWORD flags) override {
        params_.Flags = flags;
        return SetupDiSetDeviceInstallParamsW(set_, element_, &params_) != FALSE;
    }
    bool ReadStateChange(DWORD& state_change) override {
        SP_PROPCHANGE_PARAMS change{};
        change.ClassInstallHeader.cbSize = sizeof change.ClassInstallHeader;
        if (!SetupDiGetClassInstallParamsW(set_, element_, &change.ClassInstallHeader, sizeof change, nullptr))
            return false;
        state_change = change.StateChange;
        return true;
    }
    coinst::RemovalTarget Target() override {
        coinst::RemovalTarget target;
        // TODO: the element's instance path (SetupDiGetDeviceInstanceIdW)
        // once the setup library carries it; until then the card being
        // removed is only counted among the cards still on the machine, and
        // its own keys are left while other cards remain.
        target.other_cards_remain = coinst::OtherCardsRemain(target.instance_id);
        return target;
    }

private:
    HDEVINFO set_;
    PSP_DEVINFO_DATA element_;
    SP_DEVINSTALL_PARAMS_W params_{};
};

}  // namespace

// The context is not used: the co-installer never asks for post-processing.
extern "C" DWORD CALLBACK CoDeviceInstall(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                          PSP_DEVINFO_DATA DeviceInfoData, PCOINSTALLER_CONTEXT_DATA Context) {
    (void)Context;
    SetupApiCalls calls(DeviceInfoSet, DeviceInfoData);
    return coinst::RunSetupStep(InstallFunction, calls);
}
