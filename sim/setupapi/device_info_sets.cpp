// The setup library's device information sets: each set keeps its own
// installation parameters and, per element, the element's installation
// parameters and the class-installation parameters of its current step.
// A set's handle is the address of its record; every call looks it up in
// the table first, so a stale or made-up handle is refused, not followed.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "control/device_setup.h"
#include "setupapi.h"
#include "win32/system_modules.h"

namespace sim {
namespace {

// The class of media devices (sound, video and game controllers).
constexpr GUID kMediaClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

struct Element {
    std::u16string instance;
    DWORD dev_inst = 0;
    SP_DEVINSTALL_PARAMS_W install_params{};
    std::vector<uint8_t> class_params;  // empty: none set
};

struct DeviceInfoSet {
    SP_DEVINSTALL_PARAMS_W install_params{};
    std::vector<Element> elements;
};

std::mutex g_lock;
std::map<HDEVINFO, std::unique_ptr<DeviceInfoSet>>& Sets() {
    static auto* sets = new std::map<HDEVINFO, std::unique_ptr<DeviceInfoSet>>;
    return *sets;
}
DWORD g_next_dev_inst = 1;
DWORD g_install_params_failure = 0;
DWORD g_class_params_failure = 0;

SP_DEVINSTALL_PARAMS_W FreshInstallParams() {
    SP_DEVINSTALL_PARAMS_W params{};
    params.cbSize = sizeof(params);
    return params;
}

DeviceInfoSet* SetOf(HDEVINFO set) {
    auto it = Sets().find(set);
    return it == Sets().end() ? nullptr : it->second.get();
}

// The element an SP_DEVINFO_DATA names: its DevInst within the set, with
// the record's cbSize checked as setup checks it.
Element* ElementOf(DeviceInfoSet& set, const SP_DEVINFO_DATA* data) {
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) return nullptr;
    for (Element& element : set.elements)
        if (element.dev_inst == data->DevInst) return &element;
    return nullptr;
}

// The set a handle names; null with ERROR_INVALID_HANDLE when it is not one.
DeviceInfoSet* NamedSet(HDEVINFO handle) {
    DeviceInfoSet* set = SetOf(handle);
    if (!set) SetLastError(ERROR_INVALID_HANDLE);
    return set;
}

// The element `data` names in the set a handle names; null with the last
// error set when the set (ERROR_INVALID_HANDLE) or the element
// (ERROR_INVALID_PARAMETER) is not one.
Element* NamedElement(HDEVINFO handle, const SP_DEVINFO_DATA* data) {
    DeviceInfoSet* set = NamedSet(handle);
    if (!set) return nullptr;
    Element* element = ElementOf(*set, data);
    if (!element) SetLastError(ERROR_INVALID_PARAMETER);
    return element;
}

// The parameters record of the element, or of the set when `data` is null;
// null with the last error set when the set or the element is not one.
SP_DEVINSTALL_PARAMS_W* InstallParamsOf(HDEVINFO handle, const SP_DEVINFO_DATA* data) {
    if (!data) {
        DeviceInfoSet* set = NamedSet(handle);
        return set ? &set->install_params : nullptr;
    }
    Element* element = NamedElement(handle, data);
    return element ? &element->install_params : nullptr;
}

const win32::SystemExport kSetupExports[] = {
    {"SetupDiGetDeviceInstanceIdW", reinterpret_cast<FARPROC>(&SetupDiGetDeviceInstanceIdW)},
    {"SetupDiGetDeviceInstallParamsW", reinterpret_cast<FARPROC>(&SetupDiGetDeviceInstallParamsW)},
    {"SetupDiSetDeviceInstallParamsW", reinterpret_cast<FARPROC>(&SetupDiSetDeviceInstallParamsW)},
    {"SetupDiGetClassInstallParamsW", reinterpret_cast<FARPROC>(&SetupDiGetClassInstallParamsW)},
};
[[maybe_unused]] const bool kSetupAdded = win32::AddSystemModule("setupapi.dll", kSetupExports);

}  // namespace

HDEVINFO CreateDeviceInfoSet() {
    auto set = std::make_unique<DeviceInfoSet>();
    set->install_params = FreshInstallParams();
    HDEVINFO handle = set.get();
    std::lock_guard guard(g_lock);
    Sets().emplace(handle, std::move(set));
    return handle;
}

bool DestroyDeviceInfoSet(HDEVINFO set) {
    std::lock_guard guard(g_lock);
    return Sets().erase(set) == 1;
}

SP_DEVINFO_DATA AddDeviceInfoElement(HDEVINFO handle, const std::u16string& instance_id) {
    std::lock_guard guard(g_lock);
    SP_DEVINFO_DATA data{};
    DeviceInfoSet* set = SetOf(handle);
    if (!set) return data;
    Element element;
    element.instance = instance_id;
    element.dev_inst = g_next_dev_inst++;
    element.install_params = FreshInstallParams();
    set->elements.push_back(std::move(element));
    data.cbSize = sizeof(data);
    data.ClassGuid = kMediaClass;
    data.DevInst = set->elements.back().dev_inst;
    return data;
}

std::u16string DeviceInfoElementInstance(HDEVINFO handle, const SP_DEVINFO_DATA& data) {
    std::lock_guard guard(g_lock);
    DeviceInfoSet* set = SetOf(handle);
    Element* element = set ? ElementOf(*set, &data) : nullptr;
    return element ? element->instance : std::u16string();
}

void SetClassInstallParams(HDEVINFO handle, const SP_DEVINFO_DATA& data, const SP_CLASSINSTALL_HEADER* params,
                           uint32_t size) {
    std::lock_guard guard(g_lock);
    DeviceInfoSet* set = SetOf(handle);
    Element* element = set ? ElementOf(*set, &data) : nullptr;
    if (!element) return;
    element->class_params.clear();
    if (params && size >= sizeof(SP_CLASSINSTALL_HEADER)) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(params);
        element->class_params.assign(bytes, bytes + size);
    }
}

void SetPropertyChangeParams(HDEVINFO set, const SP_DEVINFO_DATA& element, DWORD state_change) {
    SP_PROPCHANGE_PARAMS params{};
    params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    params.StateChange = state_change;
    params.Scope = DICS_FLAG_GLOBAL;
    params.HwProfile = 0;
    SetClassInstallParams(set, element, &params.ClassInstallHeader, sizeof(params));
}

void FailDeviceInstallParamsRead(DWORD error) {
    std::lock_guard guard(g_lock);
    g_install_params_failure = error;
}

void FailClassInstallParamsRead(DWORD error) {
    std::lock_guard guard(g_lock);
    g_class_params_failure = error;
}

void ResetDeviceSetup() {
    std::lock_guard guard(g_lock);
    Sets().clear();
    g_install_params_failure = 0;
    g_class_params_failure = 0;
}

}  // namespace sim

using namespace sim;

extern "C" BOOL WINAPI SetupDiGetDeviceInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA data,
                                                      PSP_DEVINSTALL_PARAMS_W params) {
    std::lock_guard guard(g_lock);
    if (g_install_params_failure != 0) {
        SetLastError(g_install_params_failure);
        return FALSE;
    }
    SP_DEVINSTALL_PARAMS_W* kept = InstallParamsOf(set, data);
    if (!kept) return FALSE;
    if (!params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    std::memcpy(params, kept, sizeof(*params));
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiSetDeviceInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA data,
                                                      PSP_DEVINSTALL_PARAMS_W params) {
    std::lock_guard guard(g_lock);
    SP_DEVINSTALL_PARAMS_W* kept = InstallParamsOf(set, data);
    if (!kept) return FALSE;
    if (!params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    std::memcpy(kept, params, sizeof(*kept));
    // The driver path is a text: it stays terminated whatever the caller left.
    kept->DriverPath[MAX_PATH - 1] = 0;
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO handle, PSP_DEVINFO_DATA data, LPWSTR id, DWORD size,
                                                   PDWORD required) {
    std::lock_guard guard(g_lock);
    Element* element = NamedElement(handle, data);
    if (!element) return FALSE;
    const DWORD needed = DWORD(element->instance.size() + 1);
    if (required) *required = needed;
    if (!id || size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(id, element->instance.c_str(), needed * sizeof(char16_t));
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiGetClassInstallParamsW(HDEVINFO handle, PSP_DEVINFO_DATA data,
                                                     PSP_CLASSINSTALL_HEADER params, DWORD size, PDWORD required) {
    std::lock_guard guard(g_lock);
    if (g_class_params_failure != 0) {
        SetLastError(g_class_params_failure);
        return FALSE;
    }
    // The set's own class parameters are never set by the machine.
    if (!data && !NamedSet(handle)) return FALSE;
    Element* element = data ? NamedElement(handle, data) : nullptr;
    if (data && !element) return FALSE;
    if (!element || element->class_params.empty()) {
        SetLastError(ERROR_NO_CLASSINSTALL_PARAMS);
        return FALSE;
    }
    const DWORD needed = DWORD(element->class_params.size());
    if (required) *required = needed;
    if (params) {
        if (size < sizeof(SP_CLASSINSTALL_HEADER) || params->cbSize != sizeof(SP_CLASSINSTALL_HEADER)) {
            SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
    } else if (size != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(params, element->class_params.data(), needed);
    return TRUE;
}
