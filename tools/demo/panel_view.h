#pragma once
// The demo's look at the control panel: what a user sees of it on the
// demo machine.
#include <filesystem>

// Starts nixorak4m.exe from its installed path, prints its tray tip and
// tray menu, draws its about box into <folder>/about-box.png and ends it
// through its menu. False when any of that did not happen.
bool ShowPanel(const std::filesystem::path& folder);
