// The main window's hot keys: read from the panel's registry branch (and
// from a setup file), registered, shown in an error box when that fails,
// written back, and run by their WM_HOTKEY.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cfghdl.h"
#include "control/message_boxes.h"
#include "hotkey_fixture.h"
#include "panel_hotkeys.h"
#include "syshotkey.h"

namespace {

using hotkeytest::OtherProgram;
using hotkeytest::Press;

constexpr char kBranch[] = "software\\quobix\\Nixora K4";

struct Stored {
    const char* entry;
    int32_t key;
    std::vector<const char*> mods;
};

class PanelHotKeys : public hotkeytest::Desktop {
protected:
    void SetUp() override {
        Desktop::SetUp();
        panel_ = std::make_unique<TPanelHotKeys>();
        panel_->MainWnd = main_;
        // The main window's WM_HOTKEY: its actions on the first active card.
        hotkeytest::OnHotKey() = [this](WPARAM id) {
            THotKeyActions actions;
            for (size_t fn = 0; fn < actions.size(); ++fn) actions[fn] = [this, fn] { ran_.push_back(int(fn)); };
            panel_->HotKeyPressed(id, card_active_, actions);
        };
        sim::ScriptMessageBoxes({});
    }
    void BeforeDistributorGoes() override { panel_.reset(); }

    // Writes the keys into General\HotKeys of the registry branch.
    void StoreKeys(const std::vector<Stored>& keys) {
        TRegistryConfig cfg(HKEY_CURRENT_USER, kBranch, "General\\HotKeys", &owner_);
        for (const Stored& s : keys) {
            cfg.ChangePath(s.entry, &owner_);
            cfg.WriteInteger("KEY", s.key);
            for (size_t i = 0; i < s.mods.size(); ++i) cfg.WriteString("MOD_0" + std::to_string(i + 1), s.mods[i]);
        }
    }
    const TSharedHotkey* KeyOf(const char* entry) const {
        for (int32_t i = 0; i < panel_->Count(); ++i)
            if (panel_->HotKeys(i)->IniEntry == entry) return panel_->HotKeys(i);
        return nullptr;
    }

    std::unique_ptr<TPanelHotKeys> panel_;
    bool card_active_ = true;
    std::vector<int> ran_;  // the THotKeyFn of each action run
    TObject owner_;
};

TEST_F(PanelHotKeys, TheStoredKeysWithTheirModifierTextsRegisterAndRunTheirFunctions) {
    StoreKeys(
        {{"Status", 'S', {"mod_ctrl", " MOD_SHIFT "}}, {"Matrix", 'M', {"MOD_ALT"}}, {"Diag", 'D', {"MOD_CTRL"}}});
    panel_->ReadHotKeys();
    EXPECT_TRUE(sim::MessageBoxesShown().empty());
    // Every row but Diag (diagnostics are off), in the table's order; the
    // Settings row has no key stored and registers nothing.
    ASSERT_EQ(panel_->Count(), 3);
    const char* entries[] = {"Status", "Matrix", "Settings"};
    for (int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(entries[i]);
        EXPECT_EQ(panel_->HotKeys(i)->IniEntry, entries[i]);
        EXPECT_EQ(panel_->HotKeys(i)->PrvID, int32_t(HotKeyDefs[size_t(i)].Fn));
        EXPECT_EQ(panel_->HotKeys(i)->hWnd, main_);
    }
    EXPECT_EQ(panel_->HotKeys(1)->Descriptor, "Gorun Zelvan Routing");
    EXPECT_EQ(panel_->HotKeys(0)->vMod, uint32_t(MOD_CONTROL | MOD_SHIFT));
    EXPECT_NE(panel_->HotKeys(0)->SysID, 0u);
    EXPECT_EQ(panel_->HotKeys(2)->SysID, 0u);

    EXPECT_TRUE(Press('S', MOD_CONTROL | MOD_SHIFT));
    EXPECT_TRUE(Press('M', MOD_ALT));
    EXPECT_FALSE(Press('D', MOD_CONTROL));
    EXPECT_EQ(ran_, (std::vector<int>{idHotKey_Status, idHotKey_Matrix}));
    // With no active card the keys do nothing.
    card_active_ = false;
    EXPECT_TRUE(Press('S', MOD_CONTROL | MOD_SHIFT));
    EXPECT_EQ(ran_.size(), 2u);
}

TEST_F(PanelHotKeys, TheDiagnosticsKeyIsReadWithDiagnosticsOnAndRunsWithoutACard) {
    StoreKeys({{"Diag", 'D', {"MOD_CTRL", "MOD_ALT"}}});
    panel_->bDiag = true;
    panel_->ReadHotKeys();
    ASSERT_EQ(panel_->Count(), 4);
    EXPECT_EQ(panel_->HotKeys(3)->Descriptor, "DA Roredod");
    card_active_ = false;
    EXPECT_TRUE(Press('D', MOD_CONTROL | MOD_ALT));
    EXPECT_EQ(ran_, (std::vector<int>{idHotKey_Diag}));
}

TEST_F(PanelHotKeys, EachRowThatFailsShowsThePanelsErrorAndTheNextRowFollows) {
    OtherProgram other({{MOD_ALT, 'M'}});
    StoreKeys({{"Status", 'S', {"MOD_CTRL"}}, {"Matrix", 'M', {"MOD_ALT"}}, {"Settings", 'E', {"MOD_HYPER"}}});
    sim::ScriptMessageBoxes({IDOK, IDOK});
    panel_->ReadHotKeys();
    const auto boxes = sim::MessageBoxesShown();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text,
              "Could not register system hotkey for \r\nNixora K4 Manager Alt+M\r\nAlready registerred by another "
              "application?");
    EXPECT_EQ(boxes[1].text, "ReadHotkey: Unknown Modifier \"MOD_HYPER\"");
    for (const auto& box : boxes) {
        EXPECT_EQ(box.caption, "Nixora K4 Error");
        EXPECT_EQ(box.type & 0xF0, uint32_t(MB_ICONERROR));
    }
    // The key that could not be registered stays, unregistered; the one
    // that could not be read is not kept.
    ASSERT_EQ(panel_->Count(), 2);
    ASSERT_NE(KeyOf("Matrix"), nullptr);
    EXPECT_EQ(KeyOf("Matrix")->SysID, 0u);
    EXPECT_EQ(KeyOf("Settings"), nullptr);
    EXPECT_TRUE(Press('S', MOD_CONTROL));
    EXPECT_EQ(ran_, (std::vector<int>{idHotKey_Status}));
}

TEST_F(PanelHotKeys, WrittenKeysAreReadBackTheSame) {
    StoreKeys({{"Status", 'S', {"MOD_SHIFT", "mod_ctrl"}}, {"Settings", VK_F1 + 8, {"MOD_WIN", "MOD_ALT"}}});
    panel_->ReadHotKeys();
    panel_->WriteHotKeys();
    TRegistryConfig cfg(HKEY_CURRENT_USER, kBranch, "General\\HotKeys", &owner_);
    cfg.ChangePath("Status", &owner_);
    EXPECT_EQ(cfg.ReadInteger("KEY", -1), 'S');
    EXPECT_EQ(cfg.ReadString("MOD_01", ""), "MOD_CTRL");
    EXPECT_EQ(cfg.ReadString("MOD_02", ""), "MOD_SHIFT");
    cfg.ChangePath("Settings", &owner_);
    EXPECT_EQ(cfg.ReadString("MOD_01", ""), "MOD_ALT");
    EXPECT_EQ(cfg.ReadString("MOD_02", ""), "MOD_WIN");
    cfg.ChangePath("Matrix", &owner_);
    EXPECT_EQ(cfg.ReadInteger("KEY", -1), 0);
    EXPECT_FALSE(cfg.EntryExists("MOD_01"));

    TPanelHotKeys again;
    again.MainWnd = other_window_;
    again.ReadHotKeys();
    ASSERT_EQ(again.Count(), 3);
    for (int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(again.HotKeys(i)->vKey, panel_->HotKeys(i)->vKey);
        EXPECT_EQ(again.HotKeys(i)->vMod, panel_->HotKeys(i)->vMod);
        // Both lists hold the same combinations: they share the registrations.
        EXPECT_EQ(again.HotKeys(i)->SysID, panel_->HotKeys(i)->SysID);
    }
    EXPECT_TRUE(sim::MessageBoxesShown().empty());
}

TEST_F(PanelHotKeys, ASetupFilesKeysReplaceTheRegisteredOnesAndLeaveItsPathAsItWas) {
    StoreKeys({{"Status", 'S', {"MOD_CTRL"}}});
    panel_->ReadHotKeys();
    WriteHostFile("setup.kvx",
                  "[Nixora K4 Setup\\Status]\r\nKEY=84\r\nMOD_01=MOD_CTRL\r\n"
                  "[Nixora K4 Setup\\Matrix]\r\nKEY=77\r\nMOD_01=MOD_ALT\r\nMOD_02=MOD_SHIFT\r\n");
    auto cfg = TIniFileConfig::CreateRO(WindowsPath("setup.kvx"), "Nixora K4 Setup", &owner_);
    const String path = cfg->CurrentPath();
    panel_->ReadHotKeySet(*cfg);
    EXPECT_EQ(cfg->CurrentPath(), path);
    ASSERT_EQ(panel_->Count(), 3);
    EXPECT_FALSE(Press('S', MOD_CONTROL));
    EXPECT_TRUE(Press('T', MOD_CONTROL));
    EXPECT_TRUE(Press('M', MOD_ALT | MOD_SHIFT));
    EXPECT_EQ(ran_, (std::vector<int>{idHotKey_Status, idHotKey_Matrix}));
}

// The main window's list holds keys that are not registered (SysID 0): a
// WM_HOTKEY with wParam 0, which any program can post, must not run them.
TEST_F(PanelHotKeys, AWmHotkeyOfNoRegistrationRunsNothing) {
    panel_->ReadHotKeys();  // nothing stored: three keys, none registered
    ASSERT_EQ(panel_->Count(), 3);
    OtherProgram other({});
    for (WPARAM forged : {WPARAM(0), WPARAM(0xC123)}) {
        SCOPED_TRACE(forged);
        EXPECT_TRUE(sim::PostFromProcess(other.process(), main_, WM_HOTKEY, forged, 0));
        hotkeytest::Pump();
    }
    EXPECT_TRUE(ran_.empty());
}

}  // namespace
