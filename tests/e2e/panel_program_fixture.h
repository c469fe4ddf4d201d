#pragma once
// The control panel nixorak4m.exe started on a machine as the person
// starts it (its installed path, a process of its own), and what the
// person sees of it: its tray icon, its tray menu and its boxes. Its
// settings branch and the stored hot key serve the main window's tests too.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "control/desktop.h"
#include "control/input.h"
#include "control/message_boxes.h"
#include "control/popup_menus.h"
#include "control/process.h"
#include "control/programs.h"
#include "control/registry.h"
#include "control/tray.h"
#include "machine_fixture.h"

namespace paneltest {

inline constexpr char kTip[] = "Settings for Nixora K4";
inline constexpr char kBranch[] = "HKEY_CURRENT_USER\\software\\quobix\\Nixora K4";
inline const std::string kGeneral = std::string(kBranch) + "\\General";

// The panel's hot key for the States window, stored as the settings dialog stores it.
inline void StoreStatusHotKey(uint32_t vk, const char* modifier) {
    sim::RegSetDword(kGeneral + "\\HotKeys\\Status", "KEY", vk);
    sim::RegSetString(kGeneral + "\\HotKeys\\Status", "MOD_01", modifier);
}

// Visible items as the person reads them: separators "-", submenus with
// their items after " > ".
inline std::vector<std::string> Labels(const std::vector<sim::MenuItemShown>& items) {
    std::vector<std::string> labels;
    for (const sim::MenuItemShown& item : items) {
        if (item.separator) {
            labels.push_back("-");
            continue;
        }
        std::string label = sim::MenuItemLabel(item.text);
        if (item.has_submenu) {
            label += " >";
            for (const std::string& inner : Labels(item.submenu)) label += " " + inner;
        }
        labels.push_back(label);
    }
    return labels;
}

class PanelProgram : public ::testing::Test {
protected:
    void TearDown() override {
        if (program_ && !waited_) {
            // A panel still running is closed as a second instance closes it.
            if (!Ended()) {
                sim::WindowShown main;
                if (sim::FindDesktopWindow("Nixora K4", &main, "TfrmMain"))
                    sim::PostFromProcess(Other(), main.hwnd, WM_CLOSE, 0, 0);
            }
            sim::WaitProgram(program_);
        }
        if (other_) sim::EndProcess(other_);
        sim::HoldMessageBoxes(false);
    }

    // Starts the installed panel.
    void Start() {
        waited_ = false;
        program_ = sim::StartProgram(sim::Machine::kPanelPath);
        ASSERT_TRUE(program_) << "nixorak4m.exe does not start";
    }
    // Its process, which is valid until the program was waited for.
    bool Ended() const { return waited_ || sim::ProcessHasEnded(sim::ProgramProcess(program_)); }
    // Waits for the panel to end; answers its exit code.
    int Wait() {
        waited_ = true;
        return sim::WaitProgram(program_);
    }
    uint32_t ProcessId() const { return HandleToULong(PsGetProcessId(sim::ProgramProcess(program_))); }

    // The panel's tray icon, once it is there (none when the panel ended first).
    std::optional<sim::TrayIconShown> WaitForTrayIcon() {
        std::optional<sim::TrayIconShown> found;
        sim::WaitForDesktop([&] {
            for (const sim::TrayIconShown& icon : sim::TrayIcons())
                if (icon.tip == kTip) found = icon;
            return found || Ended();
        });
        return found;
    }
    std::vector<sim::TrayIconShown> PanelTrayIcons() const {
        std::vector<sim::TrayIconShown> icons;
        for (const sim::TrayIconShown& icon : sim::TrayIcons())
            if (icon.tip == kTip) icons.push_back(icon);
        return icons;
    }
    // The hidden main window of the running panel.
    sim::WindowShown MainWindow() {
        sim::WindowShown main{};
        EXPECT_TRUE(sim::FindDesktopWindow("Nixora K4", &main, "TfrmMain"));
        return main;
    }
    // Clicks the icon and reads the tray menu that pops up, then closes it.
    std::vector<std::string> TrayMenu(sim::MouseButton button = sim::MouseButton::kRight) {
        const std::optional<sim::TrayIconShown> icon = WaitForTrayIcon();
        if (!icon) {
            ADD_FAILURE() << "no tray icon";
            return {};
        }
        EXPECT_TRUE(sim::ClickTrayIcon(icon->hwnd, icon->id, button));
        sim::WaitForDesktop([] { return sim::OpenPopupMenu().open; });
        const std::vector<std::string> labels = Labels(sim::OpenPopupMenu().items);
        sim::CancelPopupMenu();
        return labels;
    }
    // Chooses an item of the tray menu.
    bool ChooseFromTrayMenu(const std::vector<std::string>& path) {
        const std::optional<sim::TrayIconShown> icon = WaitForTrayIcon();
        if (!icon || !sim::ClickTrayIcon(icon->hwnd, icon->id)) return false;
        sim::WaitForDesktop([] { return sim::OpenPopupMenu().open; });
        return sim::ChooseMenuItem(path);
    }
    // The card submenus of the tray menu.
    std::vector<std::string> CardSubmenus() {
        std::vector<std::string> cards;
        for (const std::string& label : TrayMenu())
            if (label.find(" >") != std::string::npos) cards.push_back(label);
        return cards;
    }
    // Reads the tray menu until it lists `count` cards: the library reports
    // a change on its own thread, and the panel rebuilds its menu after.
    std::vector<std::string> WaitForCardSubmenus(size_t count) {
        std::vector<std::string> cards = CardSubmenus();
        while (cards.size() != count && !Ended()) {
            sim::WaitUntilIdle(MainWindow().thread_id);
            cards = CardSubmenus();
        }
        return cards;
    }
    // Another program of the machine.
    PEPROCESS Other() {
        if (!other_) other_ = sim::CreateProcess("other.exe");
        return other_;
    }

    test::DriverMachine m;
    sim::ProgramRef program_;
    bool waited_ = false;
    PEPROCESS other_ = nullptr;
};

}  // namespace paneltest
