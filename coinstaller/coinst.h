#pragma once
// The co-installer's device-setup steps: what each install function of
// Windows device setup does for the card, and the messages it shows.
#include <cstdint>
#include <functional>
#include <string>

#include "uinst.h"
#include "setupapi.h"
#include "windows.h"

namespace coinst {

// The device-setup calls one step makes for its device element.
class DeviceSetupCalls {
public:
    virtual ~DeviceSetupCalls() = default;
    // The device-install parameters' flags and parent window; false (with
    // the last error set) when they cannot be read.
    virtual bool ReadInstallParams(DWORD& flags, HWND& parent) = 0;
    // Writes the flags back into the device-install parameters.
    virtual bool WriteInstallFlags(DWORD flags) = 0;
    // The property-change record's state change; false (with the last
    // error set) when the class-install parameters cannot be read.
    virtual bool ReadStateChange(DWORD& state_change) = 0;
    // The card being removed and whether another card remains.
    virtual RemovalTarget Target() = 0;
};

// The flags kept between the steps of one setup run while the module
// stays loaded.
struct ProcessFlags {
    bool restart_needed = false;     // a quota was raised now or earlier in this boot
    bool quotas_sufficient = false;  // both quotas met their minimum at the last check
};
ProcessFlags& SetupProcessFlags();

// How the steps wait between the window-closing rounds (Sleep unless a
// test holds its own).
void SetStepSleep(std::function<void(DWORD)> sleep);

// One install function on one device element: 0 or the Windows error.
DWORD RunSetupStep(uint32_t function, DeviceSetupCalls& calls);

// The parts of the steps.
void CheckResourceQuotas(DeviceSetupCalls& calls, DWORD flags);
void StartControlPanel();
void AskForRestart(HWND owner);
void SetRestartSignaled();
bool IsRestartSignaled();
void ShowSetupError(bool quiet, HWND parent, const std::string& text);

}  // namespace coinst
