#include "product_table.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "module_instance.h"

namespace {

constexpr char kDevicePathPrefix[] = "\\\\.\\";

// Copies `text` into a fixed field, cut to leave room for the terminator.
template <size_t N>
void CopyField(char (&field)[N], std::string_view text) {
    const size_t length = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), length);
    field[length] = 0;
}

bool ParseClassId(const std::string& text, CLSID* class_id) {
    WCHAR wide[64];
    const int chars = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide, int(std::size(wide)));
    if (chars <= 0) return false;
    return SUCCEEDED(CLSIDFromString(wide, class_id));
}

// The Devices key of `service`: the first "%s" of the format replaced by
// the service name. Substituted by hand, so a table text with other
// conversions in it cannot read past the one argument.
bool DevicesKeyOf(HINSTANCE module, const std::string& service, std::string* key) {
    char format[kProductRowChars];
    if (LoadStringA(module, IDS_DEVICES_KEY_FORMAT, format, int(sizeof(format))) <= 0) return false;
    std::string text = format;
    const size_t at = text.find("%s");
    if (at == std::string::npos) return false;
    *key = text.replace(at, 2, service);
    return true;
}

}  // namespace

bool LoadProductCount(HINSTANCE module, ULONG* count) {
    char text[16];
    if (LoadStringA(module, IDS_PRODUCT_COUNT, text, int(sizeof(text))) <= 0) return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != 0) return false;
    *count = ULONG(value);
    return true;
}

bool FindAsioDeviceValue(HKEY key, char* name, size_t size) {
    for (DWORD index = 0;; ++index) {
        char value_name[256];
        DWORD length = sizeof(value_name);
        const LSTATUS status = RegEnumValueA(key, index, value_name, &length, nullptr, nullptr, nullptr, nullptr);
        // A name longer than the buffer cannot be a device path; look on.
        if (status == ERROR_MORE_DATA) continue;
        if (status != ERROR_SUCCESS) return false;
        if (std::strstr(value_name, "Asio")) {
            const size_t copied = length < size - 1 ? length : size - 1;
            std::memcpy(name, value_name, copied);
            name[copied] = 0;
            return true;
        }
    }
}

bool LoadProductEntry(HINSTANCE module, ULONG row, ProductEntry* entry) {
    char text[kProductRowChars + 1];
    if (LoadStringA(module, IDS_PRODUCT_FIRST + row, text, int(sizeof(text))) <= 0) return false;

    // class id; Windows 9x device path; kernel service; display name.
    std::string_view fields[4];
    std::string_view rest = text;
    for (size_t i = 0; i < 4; ++i) {
        const size_t cut = rest.find(';');
        if (i < 3 && cut == std::string_view::npos) return false;  // a short row is not usable
        fields[i] = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }

    ProductEntry made = {};
    if (!ParseClassId(std::string(fields[0]), &made.ClassId)) return false;

    if (GetPlatformId() != VER_PLATFORM_WIN32_NT) {
        CopyField(made.DevicePath, fields[1]);
    } else {
        std::string key_name;
        if (!DevicesKeyOf(module, std::string(fields[2]), &key_name)) return false;
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_name.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
            char device[64];
            const bool found = FindAsioDeviceValue(key, device, sizeof(device));
            RegCloseKey(key);
            if (!found) return false;
            CopyField(made.DevicePath, std::string(kDevicePathPrefix) + device);
        }
        // No key: the service publishes nothing yet. The row stays usable
        // with an empty path; opening the device fails later and says so.
    }

    CopyField(made.DisplayName, fields[3]);
    *entry = made;
    return true;
}

BOOL LoadProductEntry(ULONG row, ProductEntry* entry) {
    return LoadProductEntry(GetModuleInstance(), row, entry) ? TRUE : FALSE;
}
