#pragma once
// Inside the simulated machine: the package's modules it installs on the C:
// drive from the build's module folder, and the ASCII form of Windows'
// texts the machine writes into the registry.
#include <filesystem>
#include <optional>
#include <string>

namespace sim {

inline constexpr char kAsioServerPath[] = "C:\\Windows\\SysWOW64\\QBASIO9-32.dll";

// The built module of that file name; none while it is not built (the
// machine then installs nothing for it).
inline std::optional<std::filesystem::path> BuiltModule(const char* file) {
    std::filesystem::path module = std::filesystem::path(NXK4_MODULE_DIR) / file;
    std::error_code error;
    if (!std::filesystem::is_regular_file(module, error)) return std::nullopt;
    return module;
}

// A text of Windows (instance paths, the service name) in the registry's
// narrow form: ASCII kept, anything else as '?'.
inline std::string AsciiText(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
    return out;
}

}  // namespace sim
