// The co-installer's entry: Windows device setup calls it at each step for
// the card's device element.
#include <string>
#include <vector>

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
        // Without the instance path the card is only counted among the
        // cards on the machine, and its own keys stay while others remain.
        target.instance_id = InstanceId();
        target.other_cards_remain = coinst::OtherCardsRemain(target.instance_id);
        return target;
    }

private:
    // The element's device instance path; empty when it cannot be read.
    std::u16string InstanceId() {
        std::vector<WCHAR> text(kInstanceIdChars);
        DWORD required = 0;
        if (!SetupDiGetDeviceInstanceIdW(set_, element_, text.data(), DWORD(text.size()), &required)) {
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || required <= text.size()) return {};
            text.resize(required);
            if (!SetupDiGetDeviceInstanceIdW(set_, element_, text.data(), DWORD(text.size()), nullptr)) return {};
        }
        text.back() = 0;  // terminated whatever the library wrote
        return std::u16string(text.data());
    }

    static constexpr size_t kInstanceIdChars = 200;  // the longest device instance path Windows makes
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
