/*
 * Carries out the co-installer's work for a device-setup step. RunSetupStep reads the install
 * flags and parent window first, passes the step to its helper, and turns exceptions into a
 * message and an error code. The quota check made on removal, on enabling or disabling, and at the
 * end of an install leaves its result in process_flags. The later DIF_DESTROYPRIVATEDATA step
 * reads it to decide whether to ask for a restart or start the control panel, so the result must
 * outlive a single call.
 */
#include "coinst.h"

#include <exception>

#include "globdefs.h"
#include "language.h"
#include "product_windows.h"
#include "quotas.h"
#include "shellapi.h"
#include "sys_tools.h"
#include "text.h"
#include "wavsetup.h"

namespace coinst {

namespace {

constexpr char16_t kTempKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows\\Temp";
constexpr char16_t kRestartSignaled[] = u"RestartSignaled";

ProcessFlags process_flags;
std::function<void(DWORD)> step_sleep = Sleep;

// The translated "ErrCloseSW" text with its placeholder replaced by a line
// break. The text comes from the registry: it is never used as a format.
std::string CloseWindowsText() {
    std::u16string text = TTranslater::ShortGet(u"ErrCloseSW");
    // The search resumes at + 2, past the two characters just inserted: "A%sB" matches at 1,
    // becomes A, CR, LF, B, and the next search starts at 3.
    for (size_t at = text.find(u"%s"); at != std::u16string::npos; at = text.find(u"%s", at + 2))
        text.replace(at, 2, u"\r\n");
    return Utf8Of(text);
}

// Throws when windows are still open after the last round, so the caller's remaining work does not
// run.
void CloseProductWindowsOrFail() {
    if (!CloseProductWindows(step_sleep)) throw ESetup(CloseWindowsText(), ERROR_ACCESS_DENIED);
}

void DestroyPrivateData(DWORD flags, bool quiet) {
    // The mark is set even after a "No", so a user who declines is not asked again while it
    // stands.
    if (process_flags.restart_needed && !quiet && !IsRestartSignaled()) {
        AskForRestart(GetDesktopWindow());
        SetRestartSignaled();
    }
    // Both process flags can be false, as when the quota key cannot be opened; then neither the
    // question nor the panel appears.
    if (process_flags.quotas_sufficient && !quiet && (flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) == 0)
        StartControlPanel();
}

void FinishInstall(DeviceSetupCalls& calls, DWORD flags) {
    // Tidying the legacy driver list is not worth failing the step for.
    try {
        CleanDrivers32(std::u16string(u"\\") + Drivers32Key);
    } catch (const ESetup& error) {
        TraceOut(error.Message);
    }
    CheckResourceQuotas(calls, flags);
}

void PropertyChange(DeviceSetupCalls& calls, DWORD flags) {
    DWORD state_change = 0;
    if (!calls.ReadStateChange(state_change))
        throw ESetup("Could not get Class Installation Parameters.", GetLastError());
    // Other state changes return early and leave the result of the last quota check as it was.
    if (state_change != DICS_ENABLE && state_change != DICS_DISABLE) return;
    CheckResourceQuotas(calls, flags);
    CloseProductWindowsOrFail();
}

}  // namespace

ProcessFlags& SetupProcessFlags() { return process_flags; }

// An empty function selects Sleep, since calling an empty std::function would throw.
void SetStepSleep(std::function<void(DWORD)> sleep) { step_sleep = sleep ? std::move(sleep) : Sleep; }

void CheckResourceQuotas(DeviceSetupCalls& calls, DWORD flags) {
    process_flags.restart_needed = false;
    bool sufficient = true;
    // There is no early exit: both quotas are tried in one pass, so one restart can serve both
    // raises.
    for (const auto& record : ResourceQuotas)
        if (!PatchRegRes(record, process_flags.restart_needed)) sufficient = false;
    process_flags.quotas_sufficient = sufficient;
    // The new bits are OR-ed onto the flags read earlier because the write replaces the whole
    // field.
    if (process_flags.restart_needed) calls.WriteInstallFlags(flags | DI_NEEDRESTART | DI_NEEDREBOOT);
}

void StartControlPanel() {
    const std::u16string folder = WinPath() + u"SysWOW64\\";
    const std::u16string program = folder + PanelProgram;
    ShellExecuteW(nullptr, u"open", program.c_str(), nullptr, folder.c_str(), SW_SHOW);  // not reported
}

// Asked only when setup is not quiet.
void AskForRestart(HWND owner) {
    const TTranslater translater;
    const std::u16string text =
        translater.Get(u"ErrSysRes") + u"\r\n" + translater.Get(u"Restart") + u"\r\n" + translater.Get(u"RestartQ");
    if (MessageBoxW(owner, text.c_str(), u"Nixora K4 Setup", MB_ICONINFORMATION | MB_YESNO) == IDYES) RebootWindows();
}

void SetRestartSignaled() {
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kTempKey, KEY_ALL_ACCESS) != ERROR_SUCCESS) return;
    key.WriteInteger(kRestartSignaled, 1);  // errors ignored
}

bool IsRestartSignaled() {
    RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kTempKey, KEY_READ) != ERROR_SUCCESS) return false;
    return key.ReadInteger(kRestartSignaled).value_or(0) != 0;
}

void ShowSetupError(bool quiet, HWND parent, const std::string& text) {
    if (quiet) return;
    const std::u16string caption = u"Nixora K4 Setup " + TTranslater::ShortGet(u"Error");
    const std::u16string wide = WideOf(text);
    MessageBoxW(parent, wide.c_str(), caption.c_str(), MB_ICONERROR);
}

DWORD RunSetupStep(uint32_t function, DeviceSetupCalls& calls) {
    switch (function) {
    // DIF_INSTALLDEVICE and DIF_INSTALLINTERFACES only read the parameters, yet still fail when
    // that read fails.
    case DIF_INSTALLDEVICE:
    case DIF_REMOVE:
    case DIF_DESTROYPRIVATEDATA:
    case DIF_PROPERTYCHANGE:
    case DIF_NEWDEVICEWIZARD_FINISHINSTALL:
    case DIF_INSTALLINTERFACES: break;
    default: return ERROR_SUCCESS;
    }
    // Without readable parameters neither the quiet flag nor the parent
    // window is known: nothing is shown then.
    bool quiet = true;
    HWND parent = nullptr;
    try {
        DWORD flags = 0;
        if (!calls.ReadInstallParams(flags, parent)) {
            parent = nullptr;
            throw ESetup("Could not get Device Installation Parameters.", GetLastError());
        }
        quiet = (flags & DI_QUIETINSTALL) != 0;
        switch (function) {
        case DIF_REMOVE:
            // The quota result is recorded even if the windows refuse to close, and no component
            // is removed until they are gone.
            CheckResourceQuotas(calls, flags);
            CloseProductWindowsOrFail();
            UninstallComponents(calls.Target());
            break;
        case DIF_DESTROYPRIVATEDATA: DestroyPrivateData(flags, quiet); break;
        case DIF_PROPERTYCHANGE: PropertyChange(calls, flags); break;
        case DIF_NEWDEVICEWIZARD_FINISHINSTALL: FinishInstall(calls, flags); break;
        default: break;
        }
        return ERROR_SUCCESS;
    } catch (const ESetup& error) {
        ShowSetupError(quiet, parent, error.Message);
        return error.Err;
    } catch (const std::exception& error) {
        ShowSetupError(quiet, parent, error.what());
        return ERROR_NO_SYSTEM_RESOURCES;
    }
}

}  // namespace coinst
