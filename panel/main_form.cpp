// TfrmTbMain: creation and destruction, the window's messages, the card
// windows it owns, the tick timer, stay-on-top and the menu actions that
// open windows.
#include "main_form.h"

#include "About.h"
#include "Formutil.h"
#include "mmsystem.h"
#include "panel_registry.h"

bool ExitFlag = false;
int32_t VisualStyle = 0;

TClass MixerWindowClasses(int32_t) { return TfrmMixer_Vis::ClassInfo(); }
TClass RoutingWindowClasses(int32_t) { return TfrmOutputs_Vis::ClassInfo(); }

namespace {

// The tick timer's callback, on the timer's thread: it only wakes the loop.
void CALLBACK TickTimerProc(UINT TimerId, UINT, DWORD_PTR User, DWORD_PTR, DWORD_PTR) {
    PostMessageW(reinterpret_cast<HWND>(User), WM_PANEL_TICK, TimerId, 0);
}

}  // namespace

TClass TClosedWndInfo::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TClosedWndInfo>("TClosedWndInfo", TObject::ClassInfo()).Build();
    return &info;
}

TClass TfrmTbMain::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TfrmTbMain>("TfrmTbMain", TForm::ClassInfo()).Build();
    return &info;
}

TfrmTbMain::TfrmTbMain(TComponent* Owner) : TForm(Owner) {
    dlgLoad = new TOpenDialog(this);
    dlgSave = new TSaveDialog(this);
    BuildTemplateMenus();
    // The window's close (a second instance, the co-installer, Windows)
    // ends the panel through ExitClick, never by freeing the main form.
    OnClose = [this](TObject* Sender, TCloseAction& Action) {
        Action = caNone;
        ExitClick(Sender);
    };
}

TfrmTbMain::~TfrmTbMain() = default;

void TfrmTbMain::DoCreate() {
    FormCreate();
    TForm::DoCreate();
}

void TfrmTbMain::FormCreate() {
    SetCaption("Nixora K4");
    VclThreadId = GetCurrentThreadId();
    FMainWnd = Handle();
    lstHotKeys = new TPanelHotKeys();
    lstHotKeys->MainWnd = FMainWnd;
    ReadGeneralSettings();
    lstHotKeys->bDiag = bDiag;

    ExitFlag = true;  // every failure from here on ends the program
    if (!Init_QCIF()) return;
    lstCards = new TList();
    lstActiveCards = new TList();
    BuildTrayMenu();
    if (!Register_QCIF() || !Init_KVO2() || !Register_KVO2()) return;
    if (lstActiveCards->Count() == 0) return;  // no usable card
    lstClosedWnds = new TObjectList(true);
    if (bReOpenWindows) ReopenWindows();
    if (FileExists(DefaultSetupFileName())) {
        try {
            LoadSetup(DefaultSetupFileName());
        } catch (const EAbort&) {
        } catch (const Exception& E) {
            ShowPanelError(FMainWnd, E);
        }
    }
    lstHotKeys->ReadHotKeys();
    if (bDiag) {
        PostMessageW(FMainWnd, WM_PANEL_OPEN_DIAG, 0, 0);
        PostMessageW(FMainWnd, WM_PANEL_OPEN_STATES, 0, reinterpret_cast<LPARAM>(lstActiveCards->Items(0)));
    }
    // A close handled while start-up processed messages has begun the exit;
    // it stands (a later close would find the exit begun and do nothing).
    ExitFlag = bInExit;
}

void TfrmTbMain::BeforeDestruction() {
    SaveMainWindowState();
    delete lstClosedWnds;
    lstClosedWnds = nullptr;
    delete lstHotKeys;  // each key unregisters itself
    lstHotKeys = nullptr;
    Release_QCIF_KVO2();
    // No card window is left bound to a card here (ExitClick closed them,
    // and an unfinished start opened none); the instances go with the
    // lists, as the process may go on.
    for (TfrmRoot* Wnd : CardWindows()) Wnd->SetCard(nullptr);
    if (lstCards)
        for (int i = 0; i < lstCards->Count(); ++i) delete static_cast<TCardInst*>(lstCards->Items(i));
    delete lstActiveCards;
    lstActiveCards = nullptr;
    delete lstCards;
    lstCards = nullptr;
    TForm::BeforeDestruction();
}

void TfrmTbMain::SaveMainWindowState() {
    // The check mark of "Always on Top", under the window's name.
    try {
        StoreFormPlacement(this, "Nixora K4", "", false, -1);
    } catch (const EAbort&) {
    } catch (const Exception& E) {
        ShowPanelError(FMainWnd, E);
    }
    StopTickTimer();
    std::lock_guard guard(SyncLock);
    lstSyncFns.clear();
    bSyncFnsFreed = true;
}

LRESULT TfrmTbMain::WndProc(UINT Message, WPARAM WParam, LPARAM LParam) {
    switch (Message) {
    case WM_QUERYENDSESSION: return 1;
    case WM_ENDSESSION:
        if (WParam) ExitClick();
        return 0;
    case WM_HOTKEY: {
        if (!lstHotKeys) return 0;
        TCardInst* first =
            lstActiveCards && lstActiveCards->Count() > 0 ? static_cast<TCardInst*>(lstActiveCards->Items(0)) : nullptr;
        THotKeyActions actions;
        actions[idHotKey_Status] = [this, first] {
            if (!first) return;
            TfrmRoot* wnd = FindCardWindow(first, TfrmStates::ClassInfo());
            if (wnd && wnd->Visible())
                CloseCardWindow(wnd);
            else
                OpenWindow(first, TfrmStates::ClassInfo(), true);
        };
        actions[idHotKey_Matrix] = [this, first] {
            if (first) ShowPreDspWindow(first, true);
        };
        actions[idHotKey_Settings] = [this] { mnSettingsClick(nullptr); };
        actions[idHotKey_Diag] = [this] { mnDiagClick(nullptr); };
        lstHotKeys->HotKeyPressed(WParam, first != nullptr, actions);
        return 0;
    }
    case WM_PANEL_TICK: return 0;
    case WM_PANEL_TRAY:
        // TODO: nothing while the settings dialog is open, once it is there.
        if (LParam == WM_LBUTTONDOWN || LParam == WM_RBUTTONDOWN) ShowTrayMenu();
        return 1;
    case WM_PANEL_OPEN_ROUTING:
    case WM_PANEL_OPEN_MIXER:
    case WM_PANEL_OPEN_STATES: {
        TCardInst* card = lstCards ? OwnCardInst(reinterpret_cast<const void*>(LParam), *lstCards) : nullptr;
        if (!card) return 1;
        TClass cls = Message == WM_PANEL_OPEN_ROUTING ? RoutingClass()
                     : Message == WM_PANEL_OPEN_MIXER ? MixerClass()
                                                      : TfrmStates::ClassInfo();
        try {
            OpenWindow(card, cls, true);
        } catch (const EAbort&) {
        } catch (const Exception& E) {
            ShowPanelError(FMainWnd, E);
        }
        return 1;
    }
    case WM_PANEL_WINDOW_MENU: {
        POINT at{};
        GetCursorPos(&at);
        popWindows->Popup(at.x, at.y);
        return 1;
    }
    case WM_PANEL_REAPPLY_ON_TOP: ReapplyStayOnTop(); return 1;
    case WM_PANEL_OPEN_DIAG: mnDiagClick(nullptr); return 1;
    case WM_PANEL_SYNC_CALL: DrainSyncFns(); return 0;
    case WM_PANEL_LOAD_SETUP: LoadQueuedSetup(LParam); return 0;
    default: break;
    }
    return TForm::WndProc(Message, WParam, LParam);
}

void TfrmTbMain::ExitClick(TObject*) {
    if (bInExit) return;
    bInExit = true;
    WriteReOpenWindows();
    // TODO: close the diagnostics window (with bDiag) once it is there.
    for (TfrmRoot* Wnd : CardWindows()) CloseCardWindow(Wnd);
    ExitFlag = true;
}

// --- card windows ----------------------------------------------------------

std::vector<TfrmRoot*> TfrmTbMain::CardWindows() const {
    std::vector<TfrmRoot*> windows;
    for (int i = 0; i < ComponentCount(); ++i)
        if (Components(i)->InheritsFrom(TfrmRoot::ClassInfo()))
            windows.push_back(static_cast<TfrmRoot*>(Components(i)));
    return windows;
}

TfrmRoot* TfrmTbMain::FindCardWindow(TCardInst* CardInst, TClass WndClass) const {
    for (TfrmRoot* Wnd : CardWindows())
        if (Wnd->InheritsFrom(WndClass) && Wnd->Card() == CardInst) return Wnd;
    return nullptr;
}

TfrmRoot* TfrmTbMain::FindReusableWindow(TClass WndClass) const {
    TfrmRoot* first = nullptr;
    for (TfrmRoot* Wnd : CardWindows()) {
        if (!Wnd->InheritsFrom(WndClass)) continue;
        if (!Wnd->Visible()) return Wnd;
        if (!first) first = Wnd;
    }
    return first;
}

TClass TfrmTbMain::MixerClass() const { return MixerWindowClasses(VisualStyle); }
TClass TfrmTbMain::RoutingClass() const { return RoutingWindowClasses(VisualStyle); }

bool TfrmTbMain::CanOpenWindow(const TCardIfc*, TClass) { return true; }
bool TfrmTbMain::WindowAcceptsCard(const TCardIfc*, TfrmRoot*) { return true; }
bool TfrmTbMain::IgnoreCardEvent(const TCardIfc*) { return false; }
TMenuItem* TfrmTbMain::FirstExtraMenuItem(TMenuItem*) { return nullptr; }
TMenuItem* TfrmTbMain::NextExtraMenuItem(TMenuItem*) { return nullptr; }

TfrmRoot* TfrmTbMain::OpenWindow(TCardInst* CardInst, TClass WndClass, bool ShowIt) {
    if (!CardInst || !CanOpenWindow(CardInst->CardIfc(), WndClass)) return nullptr;
    TfrmRoot* Wnd = FindCardWindow(CardInst, WndClass);
    if (!Wnd) {
        StopTickTimer();
        try {
            Application->ProcessMessages();
            if (bInWndClsInstLimit || CardInst->bPublished) Wnd = FindReusableWindow(WndClass);
            if (!Wnd) Wnd = CreateCardWindow(WndClass, this);
            if (Wnd) {
                try {
                    Wnd->SetCard(CardInst);
                    Wnd->TickUnitMs = 40;
                    Wnd->Initialized = true;
                    Application->ProcessMessages();
                } catch (...) {
                    Wnd->Free();
                    throw;
                }
            }
        } catch (...) {
            StartTickTimer();
            throw;
        }
        StartTickTimer();
    }
    if (Wnd && ShowIt) {
        Wnd->SetWindowState(wsNormal);
        Application->ProcessMessages();
        Wnd->Show();
        Wnd->BringToFront();
    }
    return Wnd;
}

void TfrmTbMain::CloseCardWindow(TfrmRoot* Wnd) {
    Wnd->Close();
    Application->ProcessMessages();
    Wnd->Free();
}

void TfrmTbMain::CloseActiveWindows() {
    lstClosedWnds->Clear();
    for (TfrmRoot* Wnd : CardWindows()) {
        lstClosedWnds->Add(new TClosedWndInfo(Wnd->ClassType(), Wnd->Card(), Wnd->Visible()));
        Wnd->Close();
    }
}

void TfrmTbMain::ReOpenActiveWindows() {
    for (int i = 0; i < lstClosedWnds->Count(); ++i) {
        auto* info = static_cast<TClosedWndInfo*>(lstClosedWnds->Items(i));
        OpenWindow(info->CardInst, info->Cls, info->bVisible);
    }
}

void TfrmTbMain::mnVisClassicClick(TObject* Sender) {
    CloseActiveWindows();
    try {
        VisualStyle = int32_t(static_cast<TComponent*>(Sender)->Tag);
    } catch (...) {
        ReOpenActiveWindows();
        throw;
    }
    ReOpenActiveWindows();
}

// --- the tick timer ----------------------------------------------------------

void TfrmTbMain::StartTickTimer() {
    if (hTickTimer) return;
    hTickTimer = timeSetEvent(40, 40, TickTimerProc, reinterpret_cast<DWORD_PTR>(FMainWnd), TIME_PERIODIC);
}

void TfrmTbMain::StopTickTimer() {
    if (!hTickTimer) return;
    timeKillEvent(hTickTimer);
    hTickTimer = 0;
}

// --- stay on top, positions, dialogs --------------------------------------------

void TfrmTbMain::mnOnTopClick(TObject*) {
    if (!mnOnTop || !mnOnTop->Enabled) return;
    mnOnTop->Checked = !mnOnTop->Checked;
    for (TfrmRoot* Wnd : CardWindows()) Wnd->SetAlwaysOnTop(mnOnTop->Checked);
}

void TfrmTbMain::ReapplyStayOnTop(TObject*) {
    TCustomForm* active = Screen->ActiveForm();
    TfrmRoot* activeRoot = nullptr;
    for (TfrmRoot* Wnd : CardWindows()) {
        if (Wnd == active) {
            activeRoot = Wnd;
            continue;
        }
        if (Wnd->AlwaysOnTop()) Wnd->SetAlwaysOnTop(true);
    }
    if (activeRoot && activeRoot->AlwaysOnTop()) activeRoot->SetAlwaysOnTop(true);
}

void TfrmTbMain::mnResetWinPosClick(TObject*) {
    for (TfrmRoot* Wnd : CardWindows()) Wnd->ResetWindowPosition();
    if (!lstActiveCards) return;
    const TClass classes[] = {MixerClass(), RoutingClass(), TfrmStates::ClassInfo()};
    for (int i = 0; i < lstActiveCards->Count(); ++i) {
        auto* card = static_cast<TCardInst*>(lstActiveCards->Items(i));
        for (TClass cls : classes) {
            if (FindCardWindow(card, cls)) continue;
            if (TfrmRoot* Wnd = OpenWindow(card, cls, false)) {
                Wnd->ResetWindowPosition();
                CloseCardWindow(Wnd);
            }
        }
    }
}

void TfrmTbMain::mnSettingsClick(TObject*) {
    if (!lstActiveCards) return;
    TCardInst* card = NextActiveCard(*lstActiveCards, nullptr);
    if (!card || !ReadCardConfig(card)) return;
    // TODO: the settings dialog (TdlgCfg with this window, the card and
    // lstActiveCards), shown until it clears its global reference, then
    // lstHotKeys->WriteHotKeys(). Until it is there nothing opens.
}

void TfrmTbMain::mnDiagClick(TObject*) {
    if (!bDiag) return;
    // TODO: the diagnostics window (TfrmDiag with this window and
    // lstActiveCards), made once, shown and brought to the front.
}

void TfrmTbMain::Info1Click(TObject*) {
    if (AboutBox) AboutBox->ShowModal();
}

TCardInst* TfrmTbMain::SenderCard(TObject* Sender) const {
    if (!lstCards || !Sender) return nullptr;
    return OwnCardInst(reinterpret_cast<const void*>(static_cast<TComponent*>(Sender)->Tag), *lstCards);
}

void TfrmTbMain::btnPreDspClick(TObject* Sender) {
    if (TCardInst* card = SenderCard(Sender)) ShowPreDspWindow(card, false);
}

void TfrmTbMain::ShowPreDspWindow(TCardInst*, bool) {
    // TODO: the pre-DSP routing window (TfrmPreDspR with this window and the
    // card): toggled by the hot key, else shown or made. Until it is there
    // nothing opens.
}

void TfrmTbMain::mnStatusClick(TObject* Sender) {
    if (TCardInst* card = SenderCard(Sender)) OpenWindow(card, TfrmStates::ClassInfo(), true);
}
