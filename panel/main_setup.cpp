// TfrmTbMain: the panel's general settings in its registry branch, the
// windows open at exit and their reopening, and the setup files.
#include <algorithm>

#include "Tools.h"
#include "cfghdl.h"
#include "main_form.h"
#include "panel_registry.h"
#include "vcl/format.h"
#include "wide_text.h"

// LoadSetup and SaveSetup both open the store under this root, so a changed text would no longer
// match setup files already saved.
const char SetupFileRootPath[] = "Nixora K4 Setup";

namespace {

// Reading, writing and reopening share these paths; OpenWindows lies below General.
constexpr char kGeneralPath[] = "General";
constexpr char kOpenWindowsPath[] = "OpenWindows";

// The window kinds of General\OpenWindows, by the class a window descends
// from.
struct WindowKind {
    // Becomes the first part of a stored entry name. ReopenWindows compares against the same
    // words, so both places must change together.
    const char* Name;
    TClass (*Base)();
};
const WindowKind kWindowKinds[] = {
    {"Mixer", &TfrmMixer::ClassInfo},
    {"Routing", &TfrmOutputs::ClassInfo},
    {"Status", &TfrmStates::ClassInfo},
};

}  // namespace

String DefaultSetupFileName() { return Utf8Of(GetWindowsSystemFolder()) + "\\nixorak4_default.kvx"; }

// A missing entry yields the default given with it. If reading fails midway, the error is shown
// and the fields not yet reached keep their earlier values.
void TfrmTbMain::ReadGeneralSettings() {
    try {
        TRegistryConfig Cfg(HKEY_CURRENT_USER, PanelRegistryBranch, kGeneralPath, this);
        bReOpenWindows = Cfg.ReadBool("bReOpenWindows", false);
        bShowPopupMenu = Cfg.ReadBool("bShowPopupMenu", true);
        bDiag = Cfg.ReadBool("bDiag", false);
        bDebug = Cfg.ReadBool("bDebug", false);
        // Holds the window limit within 1 to 3: a stored 0 becomes 1 and a stored 7 becomes 3.
        MaxWndClsInstances = std::clamp(Cfg.ReadInteger("MaxWndClsInstances", 3), 1, 3);
        Cfg.Close();
    } catch (const EAbort&) {
    } catch (const Exception& E) {
        ShowPanelError(FMainWnd, E);
    }
    // The tray menu is copied from the template, check mark and all.
    mnReOpenWindows->Checked = bReOpenWindows;
}

// Saves the flag together with the list of windows open at this moment.
void TfrmTbMain::WriteReOpenWindows() {
    try {
        TRegistryConfig Cfg(HKEY_CURRENT_USER, PanelRegistryBranch, kGeneralPath, this);
        Cfg.WriteBool("bReOpenWindows", bReOpenWindows);
        WriteOpenWindows(Cfg);
        Cfg.Close();
    } catch (const EAbort&) {
    } catch (const Exception& E) {
        ShowPanelError(FMainWnd, E);
    }
}

// Works below the caller's current path and restores that path on success and on failure alike.
void TfrmTbMain::WriteOpenWindows(TConfig& Cfg) {
    Cfg.PushPath(this);
    try {
        // The old list goes first, otherwise windows closed since the last write would be
        // reopened.
        Cfg.DeletePath(kOpenWindowsPath, this);
        Cfg.ChangePath(kOpenWindowsPath, this);
        for (TfrmRoot* Wnd : CardWindows()) {
            // Hidden windows, such as those opened for a setup pass, and windows without a card
            // are not recorded.
            if (!Wnd->Visible() || !Wnd->Card()) continue;
            for (const WindowKind& kind : kWindowKinds)
                if (Wnd->InheritsFrom(kind.Base())) {
                    // A mixer of the card with id 2 is stored as "Mixer#2" with the value "1".
                    // Several windows of one kind on one card share that entry, so one of them
                    // comes back.
                    Cfg.WriteString(Format("%s#%d", kind.Name, Wnd->Card()->CardIfc()->CardId), "1");
                    break;
                }
        }
    } catch (...) {
        Cfg.PopPath(this);
        throw;
    }
    Cfg.PopPath(this);
}

// Needs lstActiveCards to exist and the cards to be published already, as entries are matched
// against active cards only.
void TfrmTbMain::ReopenWindows() {
    try {
        TRegistryConfig Cfg(HKEY_CURRENT_USER, PanelRegistryBranch, kGeneralPath, this);
        TStringList lines;
        if (Cfg.PathExists(kOpenWindowsPath)) {
            Cfg.ChangePath(kOpenWindowsPath, this);
            Cfg.ReadEntries(lines);
        }
        // The entries are held in lines by now, so the registry branch is closed before any window
        // is opened.
        Cfg.Close();
        for (int i = 0; i < lines.Count(); ++i) {
            const String line = lines.Strings(i);
            const size_t hash = line.find('#');
            const size_t equals = line.find('=');
            if (hash == String::npos || equals == String::npos || equals < hash) continue;
            const String kind = line.substr(0, hash);
            // For "Mixer#2=1" hash is 5 and equals is 7: the kind is the first five characters and
            // the number is the one character from position 6.
            const int32_t number = StrToInt(line.substr(hash + 1, equals - hash - 1));
            if (Trim(line.substr(equals + 1)) != "1") continue;
            TCardInst* card = nullptr;
            for (int c = 0; c < lstActiveCards->Count() && !card; ++c) {
                auto* active = static_cast<TCardInst*>(lstActiveCards->Items(c));
                if (active->CardIfc()->CardId == number) card = active;
            }
            // A card that is not active now is skipped without a message.
            if (!card) continue;
            // The stored kind names no exact class, so a window reopens in the class of the
            // current visual style. An unknown kind gives null and opens nothing.
            TClass cls = kind == "Mixer"     ? MixerClass()
                         : kind == "Routing" ? RoutingClass()
                         : kind == "Status"  ? TfrmStates::ClassInfo()
                                             : nullptr;
            if (cls) OpenWindow(card, cls, true);
        }
    } catch (const EAbort&) {
    } catch (const Exception& E) {
        ShowPanelError(FMainWnd, E);
    }
}

// Loading passes ReadSettings and saving WriteSettings, so both visit the same cards and window
// kinds in the same order. The card list must exist. A window that OpenWindow does not provide is
// left out, while an exception from Apply ends the pass and reaches the caller.
void TfrmTbMain::ForEachSetupWindow(TConfig& Cfg, void (TfrmRoot::*Apply)(TConfig&)) {
    const TClass classes[] = {TfrmMixer::ClassInfo(), TfrmOutputs::ClassInfo(), TfrmStates::ClassInfo()};
    for (int i = 0; i < lstActiveCards->Count(); ++i) {
        auto* card = static_cast<TCardInst*>(lstActiveCards->Items(i));
        for (TClass cls : classes)
            if (TfrmRoot* Wnd = OpenWindow(card, cls, false)) (Wnd->*Apply)(Cfg);
    }
}

// Unlike the click handlers it lets errors out, so each caller has to catch and show them.
void TfrmTbMain::LoadSetup(const String& FileName) {
    if (!FileExists(FileName)) throw Exception(Format("LoadSetup: Could not load file %s", FileName));
    // Loading never writes the file: it may be read-only (the default setup
    // in the system folder), and it stays as the person saved it.
    std::unique_ptr<TIniFileConfig> Cfg = TIniFileConfig::CreateRO(FileName, SetupFileRootPath, this);
    try {
        // Hot keys are handled apart: an error in them is shown here and the windows still get
        // their settings.
        lstHotKeys->ReadHotKeySet(*Cfg);
    } catch (const EAbort&) {
    } catch (const Exception& E) {
        ShowPanelError(FMainWnd, E);
    }
    ForEachSetupWindow(*Cfg, &TfrmRoot::ReadSettings);
    Cfg->Close();
}

void TfrmTbMain::SaveSetup(const String& FileName) {
    // A new store: the file is replaced whole when it is closed, so the old
    // one's other sections are gone and a failed write loses nothing.
    std::unique_ptr<TIniFileConfig> Cfg = TIniFileConfig::CreateNew(FileName, SetupFileRootPath, this);
    ForEachSetupWindow(*Cfg, &TfrmRoot::WriteSettings);
    // The file is replaced at this point, so Close has to follow the last window's write.
    Cfg->Close();
}

void TfrmTbMain::mnLoadClick(TObject*) {
    if (!dlgLoad->Execute()) return;
    // The next save proposes the file chosen here, even if loading it fails.
    dlgSave->FileName = dlgLoad->FileName;
    try {
        LoadSetup(dlgLoad->FileName);
    } catch (const EAbort&) {
    } catch (const Exception& E) {
        ShowPanelError(FMainWnd, E);
    }
}

void TfrmTbMain::mnSaveClick(TObject*) {
    if (!dlgSave->Execute()) return;
    try {
        SaveSetup(dlgSave->FileName);
    } catch (const EAbort&) {
    } catch (const Exception& E) {
        ShowPanelError(FMainWnd, E);
    }
}

// Sender must be the menu item itself, as it is cast unchecked. The check mark is turned by hand
// and the new choice is stored at once, not at exit.
void TfrmTbMain::mnReOpenWindowsClick(TObject* Sender) {
    auto* item = static_cast<TMenuItem*>(Sender);
    item->Checked = !item->Checked;
    bReOpenWindows = item->Checked;
    WriteReOpenWindows();
}

// Returns before anything is loaded; the message loop calls for the file later. The map has no
// lock, so this belongs on the GUI thread.
void TfrmTbMain::PostLoadSetup(const String& FileName) {
    const uint32_t number = NextSetupNumber++;
    QueuedSetups[number] = FileName;
    PostMessageW(FMainWnd, WM_PANEL_LOAD_SETUP, 0, LPARAM(number));
}

void TfrmTbMain::LoadQueuedSetup(LPARAM Number) {
    // Only a file this process queued: the message carries its number, and
    // any other number (another program's message) names nothing.
    auto queued = QueuedSetups.find(uint32_t(Number));
    if (Number <= 0 || queued == QueuedSetups.end()) return;
    // The name is copied because erasing the entry destroys it. Erasing before the load means a
    // repeated message with the same number finds nothing.
    const String FileName = queued->second;
    QueuedSetups.erase(queued);
    // The file may have vanished while the message waited, and LoadSetup would throw for it; here
    // the request is dropped quietly. The list check protects ForEachSetupWindow, which uses the
    // card list unchecked.
    if (!FileExists(FileName) || !lstActiveCards) return;
    try {
        LoadSetup(FileName);
    } catch (const EAbort&) {
    } catch (const Exception& E) {
        ShowPanelError(FMainWnd, E);
    }
}
