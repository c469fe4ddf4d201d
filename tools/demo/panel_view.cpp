/*
 * Drives the control panel the way a user would and prints what appears on the desktop. ShowPanel
 * starts the program, waits for its tray icon, then opens the tray menu twice: once for "About",
 * whose box is drawn into a PNG, and once for "Exit". Between steps it waits on a condition of the
 * desktop, since the panel runs as a process of its own.
 */
#include "panel_view.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "control/desktop.h"
#include "control/input.h"
#include "control/popup_menus.h"
#include "control/process.h"
#include "control/programs.h"
#include "control/render.h"
#include "control/tray.h"
#include "machine/machine.h"

namespace {

constexpr char kTip[] = "Settings for Nixora K4";

void PrintMenu(const std::vector<sim::MenuItemShown>& items, int depth) {
    for (const sim::MenuItemShown& item : items) {
        const std::string label = item.separator ? "----------" : sim::MenuItemLabel(item.text);
        // The %*s pads an empty string to the given width: 4 blanks at depth 0, 8 at depth 1, so a
        // submenu stands indented under its item.
        std::printf("%*s%s%s\n", 4 + 4 * depth, "", label.c_str(), item.has_submenu ? " >" : "");
        if (item.has_submenu) PrintMenu(item.submenu, depth + 1);
    }
}

std::optional<sim::TrayIconShown> PanelIcon() {
    for (const sim::TrayIconShown& icon : sim::TrayIcons())
        if (icon.tip == kTip) return icon;
    // No value means the icon is not there at this moment, which ShowPanel uses both to detect the
    // start and to confirm the end.
    return std::nullopt;
}

// Clicks the tray icon and waits for the menu.
bool OpenTrayMenu() {
    const std::optional<sim::TrayIconShown> icon = PanelIcon();
    if (!icon || !sim::ClickTrayIcon(icon->hwnd, icon->id, sim::MouseButton::kRight)) return false;
    sim::WaitForDesktop([] { return sim::OpenPopupMenu().open; });
    return true;
}

}  // namespace

bool ShowPanel(const std::filesystem::path& folder) {
    std::printf("The control panel nixorak4m.exe starts as the user starts it and sits in the tray:\n");
    sim::ProgramRef panel = sim::StartProgram(sim::Machine::kPanelPath);
    if (!panel) {
        std::printf("  nixorak4m.exe does not load\n");
        return false;
    }
    PEPROCESS process = sim::ProgramProcess(panel);
    // The wait also stops when the process ends, so a panel that quits without an icon does not
    // hold it up.
    sim::WaitForDesktop([&] { return PanelIcon() || sim::ProcessHasEnded(process); });
    if (!PanelIcon()) {
        std::printf("  it ended without a tray icon\n");
        sim::WaitProgram(panel);
        return false;
    }
    std::printf("  the tray icon's tip: \"%s\"\n", kTip);
    bool ok = OpenTrayMenu();
    if (ok) {
        std::printf("  a click on it opens the tray menu:\n");
        PrintMenu(sim::OpenPopupMenu().items, 0);
        ok = sim::ChooseMenuItem({"About"});
    }
    sim::WindowShown about{};
    if (ok) sim::WaitForDesktop([&] { return sim::FindDesktopWindow("Info", &about, "TAboutBox") && about.visible; });
    PEPROCESS viewer = sim::CreateProcess("demo.exe");
    if (ok) {
        const std::string png = (folder / "about-box.png").string();
        sim::ProcessScope scope(viewer);
        ok = sim::RenderWindowToPng(about.hwnd, png);
        std::printf(ok ? "  \"About\" opens the about box \"Info\"; its picture: %s\n"
                       : "  the about box could not be drawn into %s\n",
                    png.c_str());
        sim::PostFromProcess(viewer, about.hwnd, WM_CLOSE, 0, 0);
        // A box that is hidden but still exists counts as closed.
        sim::WaitForDesktop([&] { return !sim::FindDesktopWindow("Info", &about, "TAboutBox") || !about.visible; });
    }
    // "Exit" ends it; its icon goes with it.
    if (OpenTrayMenu()) sim::ChooseMenuItem({"Exit"});
    const int code = sim::WaitProgram(panel);
    sim::EndProcess(viewer);
    std::printf("  \"Exit\" ends it (exit code %d)%s\n", code, PanelIcon() ? ", but its tray icon stays" : "");
    return ok && code == 0 && !PanelIcon();
}
