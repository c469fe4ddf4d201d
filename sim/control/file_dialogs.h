#pragma once
// The person at the desktop and the open and save dialogs: what the open
// ones show, and the answer to the newest (a path or cancel).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "windows.h"

namespace sim {

struct FileDialogShown {
    HWND window;  // the dialog's desktop window while it is open
    bool save;
    std::string title;                                         // UTF-8, as all texts here
    std::vector<std::pair<std::string, std::string>> filters;  // (name, pattern)
    uint32_t filter_index;
    std::string initial_dir;
    std::string initial_file;
    std::string default_ext;
    uint32_t flags;  // OFN_*
};

std::vector<FileDialogShown> OpenFileDialogs();
// Chooses "C:\..." in the newest dialog. Refused (false, with the reason)
// as the dialog refuses it: not a full path of the C: drive, or a file or
// folder that must exist and does not.
bool AnswerFileDialog(const std::string& path, std::string* refusal = nullptr);
bool CancelFileDialog();

}  // namespace sim
