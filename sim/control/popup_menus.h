#pragma once
// The popup menu open on the desktop (TrackPopupMenu), as the person sees
// it and chooses from it.
#include <cstdint>
#include <string>
#include <vector>

#include "windows.h"

namespace sim {

struct MenuItemShown {
    std::string text;  // as the program gave it ("&" marks and "\t" shortcut included)
    uint32_t id;
    bool separator;
    bool checked;
    bool enabled;
    bool is_default;
    bool has_submenu;
    std::vector<MenuItemShown> submenu;
};

struct MenuShown {
    bool open;
    HWND owner;
    POINT at;
    std::vector<MenuItemShown> items;
};

MenuShown OpenPopupMenu();
// The item's text as a person reads it: without "&" marks ("&&" is "&")
// and without the shortcut after a tab.
std::string MenuItemLabel(const std::string& text);
// Chooses the item reached through `path` (labels, submenus first), which
// closes the menu; false, leaving it open, when there is no such enabled
// command item.
bool ChooseMenuItem(const std::vector<std::string>& path);
// Closes the menu without a choice (a click beside it).
bool CancelPopupMenu();

}  // namespace sim
