// Registered module paths to files: the C: drive is a folder of this
// system, and its file names match without case.
#include <algorithm>
#include <cctype>
#include <mutex>

#include "control/com.h"
#include "control/programs.h"
#include "win32/modules.h"

namespace sim {
namespace {

std::mutex root_lock;
std::filesystem::path c_drive_root;

bool SameWithoutCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The environment strings that setup writes into module paths.
std::string ExpandSystemRoot(std::string path) {
    for (const char* name : {"%SystemRoot%", "%windir%"}) {
        const std::string variable = name;
        if (path.size() >= variable.size() && SameWithoutCase(path.substr(0, variable.size()), variable))
            path = "C:\\Windows" + path.substr(variable.size());
    }
    return path;
}

}  // namespace

void SetCDriveRoot(const std::filesystem::path& root) {
    {
        std::lock_guard guard(root_lock);
        c_drive_root = root;
    }
    // The user-mode loader resolves C: paths of LoadLibrary and module
    // names against the same drive.
    SetCDrive(root.string());
}

std::filesystem::path CDriveRoot() {
    std::lock_guard guard(root_lock);
    return c_drive_root;
}

std::filesystem::path ResolveModulePath(const std::string& registered_path) {
    const std::string path = ExpandSystemRoot(registered_path);
    const bool has_drive = path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
    if (!has_drive) return path;
    const std::filesystem::path root = CDriveRoot();
    if (std::toupper(static_cast<unsigned char>(path[0])) != 'C' || root.empty()) return {};
    return win32::HostPathOf(path);  // the loader's caseless walk below the same root
}

}  // namespace sim
