/*
 * Gathers small system services, with three globals filled while the module starts: the Windows
 * version code and two texts of the package version. Number parsing is split in two: Val checks
 * the grammar and reports where it stopped, and StringToValue uses that position to retry with a
 * point in place of a comma. Shutdown runs through SetPrivilege first, since Windows refuses it to
 * a process without the enabled privilege. Failures come back as false from the system queries,
 * but as exceptions from the folder and number functions.
 */
#include "Tools.h"

#include <cctype>
#include <charconv>
#include <cstdio>

namespace {

constexpr int kVersionMajor = 4;
constexpr int kVersionMinor = 3;
constexpr int kVersionRelease = 3;
constexpr int kVersionBuild = 3;

// The format must take no more than the four int arguments; "%d%d%d%d" gives "4333".
std::string FormatVersion(const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, kVersionMajor, kVersionMinor, kVersionRelease, kVersionBuild);
    return text;
}

std::string Utf8Of(const std::u16string& text) {
    if (text.empty()) return {};
    // The first call only measures. The length is passed explicitly, so no terminator is counted,
    // and a failed conversion yields an empty string.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(size_t(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), result.data(), bytes, nullptr, nullptr);
    return result;
}

// The run-time library's plain conversion: leading blanks, a sign, digits
// with an optional '.' fraction (at least one digit), an optional exponent,
// nothing after. Answers 0 and the value, or the 1-based position where the
// text stops being a number (one past the end when it ends too early).
size_t Val(const std::string& text, double* value) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    const size_t number_start = at;
    auto digits = [&] {
        const size_t start = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        return at - start;
    };
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    size_t mantissa = digits();
    if (at < text.size() && text[at] == '.') {
        ++at;
        mantissa += digits();
    }
    // A lone sign or point ends here: "." gives position 2, one past its end.
    if (mantissa == 0) return at + 1;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (digits() == 0) return at + 1;
    }
    // Text left over after a complete number: "12x" stops at 2 and answers 3.
    if (at != text.size()) return at + 1;
    // from_chars takes no '+' and no locale: the grammar was checked above.
    size_t first = number_start;
    if (text[first] == '+') ++first;
    const auto result = std::from_chars(text.data() + first, text.data() + text.size(), *value);
    if (result.ec == std::errc::result_out_of_range) return number_start + 1;  // too large for a double
    return 0;
}

}  // namespace

std::string PackageVersion;
std::string PackageVersionDigits;
uint8_t WinVersion = 0;

namespace {

// Module initialisation: the Windows version first, then the texts.
struct ToolsInitialization {
    // This object must stay defined below the two strings. Initialisation within a file follows
    // the order of definition, so placed above them it would assign to strings not yet
    // constructed. Static initialisers in other modules may still see the values unset.
    ToolsInitialization() {
        GetWinVersion(WinVersion);
        PackageVersion = FormatVersion("%d.%d.%d.%d");
        PackageVersionDigits = FormatVersion("%d%d%d%d");
    }
} tools_initialization;

}  // namespace

// Finds out by trying: the key is opened with full access and closed again, so the answer reflects
// the rights the process has now. Any failure counts as no.
bool IsUserAdmin() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

std::u16string GetWindowsSystemFolder() {
    WCHAR buffer[512];
    const UINT length = GetSystemDirectoryW(buffer, UINT(std::size(buffer)));
    // A length of the buffer or more is the size Windows would have needed:
    // nothing was written then.
    if (length == 0 || length >= std::size(buffer)) throw Exception("Could not retrieve Windows System Folder");
    std::u16string folder(buffer, length);
    if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
    char text[1200];
    // A path too long for the buffer is cut off in the trace text only; the returned folder stays
    // whole.
    std::snprintf(text, sizeof text, "WindowsSystemFolder: %s", Utf8Of(folder).c_str());
    TraceOut(text);
    return folder;
}

double StringToValue(const std::string& text) {
    double value = 0;
    size_t position = Val(text, &value);
    // For "3,5" Val stops at position 2, the comma, and the retry parses "3.5". Only that one
    // comma is replaced, so "1,234,5" becomes "1.234,5" and fails at position 6. The size test
    // guards the lookup when the position is one past the end.
    if (position != 0 && position <= text.size() && text[position - 1] == ',') {
        std::string with_point = text;
        with_point[position - 1] = '.';
        position = Val(with_point, &value);
    }
    if (position != 0) {
        char message[96];
        std::snprintf(message, sizeof message, "StringToValue: Conversion Error at Position %d", int(position));
        throw EConvertError(message);
    }
    return value;
}

// An unknown minor version of a known major hands back the caller's code, while an unknown major
// gives 0. From 6.0 on the product type separates workstation from server: 6.1 is 11 on a
// workstation and 10 on a server. Major 10 is 16 for both.
uint8_t WinVersionCodeOf(const OSVERSIONINFOEXW& version, uint8_t code) {
    const bool workstation = version.wProductType == VER_NT_WORKSTATION;
    switch (version.dwMajorVersion) {
    case 4:
        switch (version.dwMinorVersion) {
        case 0:
            // Windows 95 and NT 4 both report 4.0, so only the platform tells them apart.
            if (version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) return 1;
            if (version.dwPlatformId == VER_PLATFORM_WIN32_NT) return 4;
            return code;
        case 10: return 2;
        case 90: return 3;
        default: return code;
        }
    case 5:
        switch (version.dwMinorVersion) {
        case 0: return 5;
        case 1: return 6;
        case 2: return 7;
        default: return code;
        }
    case 6:
        switch (version.dwMinorVersion) {
        case 0: return workstation ? 8 : 9;
        case 1: return workstation ? 11 : 10;
        case 2: return workstation ? 13 : 12;
        case 3: return workstation ? 15 : 14;
        default: return code;
        }
    case 10: return 16;
    default: return 0;
    }
}

bool GetWinVersion(uint8_t& code) {
    OSVERSIONINFOEXW version{};
    // Must be set before the call: the size tells Windows that this is the extended record, the
    // one with wProductType.
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&version))) return false;
    code = WinVersionCodeOf(version, code);
    return true;
}

bool SetPrivilege(const std::u16string& privilege_name, bool enable) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    // An unknown name has no identifier to adjust; a token that does not
    // hold the privilege answers TRUE with ERROR_NOT_ALL_ASSIGNED, which is
    // no success either.
    bool adjusted = false;
    // GetLastError is read straight after the adjustment, before CloseHandle could change it.
    if (LookupPrivilegeValueW(nullptr, privilege_name.c_str(), &privileges.Privileges[0].Luid))
        adjusted = AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr) &&
                   GetLastError() == ERROR_SUCCESS;
    CloseHandle(token);
    return adjusted;
}

// The privilege stays enabled in the process afterwards, even if the exit call fails. True means
// that the shutdown was started, not that it has finished.
bool ExitWindowsWithPrivilege(UINT flags) {
    if (!SetPrivilege(SE_SHUTDOWN_NAME, true)) return false;
    return ExitWindowsEx(flags, 0) != FALSE;
}

// EWX_FORCE closes programs without asking them, so unsaved work is lost.
bool RebootWindows() { return ExitWindowsWithPrivilege(EWX_REBOOT | EWX_FORCE); }

// Both values are needed because CreateFile reports failure with INVALID_HANDLE_VALUE and many
// other calls with null. Whether the handle is still open is not checked.
bool IsValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// 0x41424344 gives "ABCD". Zero bytes are kept, so the result is four characters long for any v.
std::string IntToCode4(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

void TraceOut(const std::string& text) { (void)text; }
