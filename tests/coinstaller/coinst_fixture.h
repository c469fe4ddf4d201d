#pragma once
// The co-installer's tests: a user process of its own with a C: drive and
// registry of the test's own, and device-setup calls whose answers the
// test sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "coinst.h"
#include "control/message_boxes.h"
#include "control/registry.h"
#include "globdefs.h"
#include "sim/vcl/vcl_fixture.h"

namespace coinsttest {

// The device-setup calls of one step, as the test sets them.
class FakeSetupCalls : public coinst::DeviceSetupCalls {
public:
    bool ReadInstallParams(DWORD& flags, HWND& parent) override {
        if (!install_params_readable) {
            SetLastError(install_params_error);
            return false;
        }
        flags = install_flags;
        parent = parent_window;
        return true;
    }
    bool WriteInstallFlags(DWORD flags) override {
        written_flags.push_back(flags);
        install_flags = flags;
        return true;
    }
    bool ReadStateChange(DWORD& state) override {
        if (!state_change) {
            SetLastError(class_params_error);
            return false;
        }
        state = *state_change;
        return true;
    }
    coinst::RemovalTarget Target() override { return target; }

    bool install_params_readable = true;
    DWORD install_params_error = 13;  // ERROR_INVALID_DATA
    DWORD install_flags = 0;
    HWND parent_window = nullptr;
    std::optional<DWORD> state_change;
    DWORD class_params_error = 13;
    coinst::RemovalTarget target;
    std::vector<DWORD> written_flags;
};

inline constexpr char kQuotaKey[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
inline constexpr char kTranslaterKey[] = "HKLM\\software\\quobix\\translater";

// A process of the co-installer's own, as device setup runs it.
class CoinstTest : public vcltest::UserProcess {
protected:
    void SetUp() override {
        UserProcess::SetUp();
        saved_version_ = coinst::CiWinVersion;
        coinst::SetupProcessFlags() = {};
        coinst::SetStepSleep([this](DWORD ms) { sleeps_.push_back(ms); });
        sim::ScriptMessageBoxes({});
    }
    void TearDown() override {
        coinst::CiWinVersion = saved_version_;
        coinst::SetupProcessFlags() = {};
        coinst::SetStepSleep(nullptr);
        sim::ScriptMessageBoxes({});
        UserProcess::TearDown();
    }
    // Both quotas already high enough.
    static void QuotasMet() {
        sim::RegSetDword(kQuotaKey, "GDIProcessHandleQuota", 20000);
        sim::RegSetDword(kQuotaKey, "UserProcessHandleQuota", 18000);
    }
    // A file on the C: drive ("C:\Windows\..." as a host file under the root).
    std::filesystem::path HostOf(const std::string& windows_path) const {
        std::string relative = windows_path.substr(3);
        for (auto& c : relative)
            if (c == '\\') c = '/';
        return root_ / relative;
    }
    void PutFile(const std::string& windows_path) const {
        const auto host = HostOf(windows_path);
        std::filesystem::create_directories(host.parent_path());
        std::ofstream(host) << "x";
    }
    bool FileThere(const std::string& windows_path) const { return std::filesystem::exists(HostOf(windows_path)); }

    std::vector<DWORD> sleeps_;
    uint8_t saved_version_ = 0;
};

}  // namespace coinsttest
