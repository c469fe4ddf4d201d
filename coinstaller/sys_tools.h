#pragma once
// The co-installer's build of the system tools: the panel's source, built
// into this module, plus the Windows folder that only the co-installer asks
// for. The copies share no state.
#include <string>

#include "../panel/Tools.h"

// The Windows folder without a trailing backslash; raises Exception
// "Could not retrieve Windows Folder" when Windows cannot give it.
std::u16string GetWindowsFolder();
