#pragma once
// main_form: TfrmTbMain, the panel's hidden main window. It owns the
// connection to the core-interface library, the card lists, the per-card
// windows, the tray menus, the hot keys and the panel's general settings;
// it is created at start and never shown. Its behaviour is spread over a
// few files: start-up, messages and windows (main_form.cpp), the card list
// and card states (main_cards.cpp), the general settings, reopening and
// setup files (main_setup.cpp) and the menus (main_menus.cpp).
//
// Everything runs on the GUI thread that made the window, except
// QcifCallback and RunInVclThread, which the library calls on any thread;
// they touch no list but the guarded queue of marshalled calls.
//
// Private messages may come from any process of the desktop: none of them
// carries a pointer the panel follows. 0x477 only wakes the drain of the
// panel's own queue; a card instance in lParam (0x46D, 0x46E, 0x475) is
// used only when it is one of the panel's own; 0x479 names a setup file
// the panel queued itself (PostLoadSetup), by its number.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "card_inst.h"
#include "frm_Root.h"
#include "panel_hotkeys.h"
#include "qbcoreif3.h"
#include "vcl/dialogs.h"
#include "vcl/forms.h"
#include "vcl/menus.h"

class TConfig;

// The main window's private messages.
constexpr UINT WM_PANEL_TICK = 0x0400;
constexpr UINT WM_PANEL_TRAY = 0x0466;
constexpr UINT WM_PANEL_OPEN_ROUTING = 0x046D;
constexpr UINT WM_PANEL_OPEN_MIXER = 0x046E;
constexpr UINT WM_PANEL_WINDOW_MENU = 0x046F;
constexpr UINT WM_PANEL_REAPPLY_ON_TOP = 0x0473;
constexpr UINT WM_PANEL_MIC_CONTROL = 0x0474;
constexpr UINT WM_PANEL_OPEN_STATES = 0x0475;
constexpr UINT WM_PANEL_OPEN_DIAG = 0x0476;
constexpr UINT WM_PANEL_SYNC_CALL = 0x0477;
constexpr UINT WM_PANEL_LOAD_SETUP = 0x0479;

// The tag of a card's submenu in the tray menu.
constexpr intptr_t CardMenuTag = 0x7EFEFEFE;

// A window closed by CloseActiveWindows, for ReOpenActiveWindows.
class TClosedWndInfo : public TObject {
    VCL_CLASS(TClosedWndInfo, TObject)
    TClosedWndInfo(TClass par_Cls, TCardInst* par_CardInst, bool par_Visible)
        : CardInst(par_CardInst), Cls(par_Cls), bVisible(par_Visible) {}
    TCardInst* CardInst;
    TClass Cls;
    bool bVisible;
};

// The handlers a marshalled library call runs on the GUI thread.
enum TQcifHandler : int32_t {
    qh_None = 0,
    qh_AddHW,
    qh_RemoveHW,
    qh_CardEvent,
    qh_HwAvailable,
    qh_HwUnavailable,
};

class TfrmTbMain : public TForm {
    VCL_CLASS(TfrmTbMain, TForm)
    explicit TfrmTbMain(TComponent* Owner);
    ~TfrmTbMain() override;
    // FormDestroy: the window's settings, lists and the library go first.
    void BeforeDestruction() override;

    // --- fields
    DWORD VclThreadId = 0;
    TObjectList* lstClosedWnds = nullptr;  // owns its TClosedWndInfo
    UINT hTickTimer = 0;
    TMenuItem* mnOnTop = nullptr;
    bool InCheckStates = false;
    bool bInExit = false;
    TList* lstCards = nullptr;        // every TCardInst the panel knows, by arrival
    TList* lstActiveCards = nullptr;  // the published ones, by name
    bool bInWndClsInstLimit = false;
    std::vector<uint32_t> SupportedProducts;
    bool bShowPopupMenu = true;
    int32_t MaxWndClsInstances = 3;
    bool bDiag = false;
    bool bDebug = false;
    bool bReOpenWindows = false;
    TPanelHotKeys* lstHotKeys = nullptr;

    // --- design-time components
    TPopupMenu* popTemplate;
    TPopupMenu* popMain;
    TPopupMenu* popWindows;
    TOpenDialog* dlgLoad;
    TSaveDialog* dlgSave;
    // Items of popTemplate and popWindows.
    TMenuItem *mnDiag, *mnSettings, *mnLoad, *mnSave, *mnOnTopTemplate, *mnResetWinPos, *mnReOpenWindows, *Info1,
        *Beenden1;
    TMenuItem *mnwLoad, *mnwSave, *mnwStates, *mnwSettings, *mnwAbout;

    // --- virtual operations
    virtual void BuildTrayMenu();
    virtual void SaveMainWindowState();
    virtual void BuildCardMenus();
    virtual TMenuItem* FirstExtraMenuItem(TMenuItem* SubMenu);
    virtual TMenuItem* NextExtraMenuItem(TMenuItem* SubMenu);
    virtual bool IsSupportedCard(const TCardIfc* Card);
    virtual bool CanOpenWindow(const TCardIfc* Card, TClass WndClass);
    virtual bool WindowAcceptsCard(const TCardIfc* Card, TfrmRoot* Wnd);
    virtual bool IgnoreCardEvent(const TCardIfc* Card);
    virtual TfrmRoot* OpenWindow(TCardInst* CardInst, TClass WndClass, bool ShowIt);
    virtual void CloseActiveWindows();
    virtual void ReOpenActiveWindows();
    // The firmware upload of CheckStates (UploadFirmwareToCards).
    virtual bool UploadFirmware(TList& Cards, const String& FileName);

    // --- start, windows and exit
    virtual void FormCreate();
    void ExitClick(TObject* Sender = nullptr);
    void CloseCardWindow(TfrmRoot* Wnd);
    // The owned card windows, and those bound to a card.
    std::vector<TfrmRoot*> CardWindows() const;
    TfrmRoot* FindCardWindow(TCardInst* CardInst, TClass WndClass) const;
    TfrmRoot* FindReusableWindow(TClass WndClass) const;
    void StartTickTimer();
    void StopTickTimer();
    void mnOnTopClick(TObject* Sender);
    void ReapplyStayOnTop(TObject* Sender = nullptr);
    void mnResetWinPosClick(TObject* Sender);
    void mnSettingsClick(TObject* Sender);
    void mnDiagClick(TObject* Sender);
    void Info1Click(TObject* Sender);
    void btnPreDspClick(TObject* Sender);
    void ShowPreDspWindow(TCardInst* Card, bool Toggle);
    void mnStatusClick(TObject* Sender);
    void mnVisClassicClick(TObject* Sender);

    // --- card list and states
    bool Init_QCIF();
    bool Register_QCIF();
    bool Init_KVO2() { return true; }
    bool Register_KVO2() { return true; }
    void Release_QCIF_KVO2();
    static void WINAPI QcifCallback(void* User, TCardIfc* Card, uint32_t Event, QCIF_CARD_INFO Info);
    void RunInVclThread(TCardIfc* Card, void* Data, TQcifHandler Handler);
    void OnQcifAddHW(TCardIfc* Card, void* Data);
    void OnQcifRemoveHW(TCardIfc* Card, void* Data);
    void OnQcifCardEvent(TCardIfc* Card, void* Data);
    void OnQcifHwAvailable(TCardIfc* Card, void* Data);
    void OnQcifHwUnavailable(TCardIfc* Card, void* Data);
    void PublishCard(TCardInst* Inst);
    void UnpublishCard(TCardInst* Inst);
    void RefreshWindowCards();
    // Every window bound to the card moves to the first active card (above
    // the window limit) or is closed and freed.
    void ReleaseCardWindows(TCardInst* Inst);
    bool ReadCardConfig(TCardInst* Inst);
    bool UpdateProductInfo(TCardIfc* Card);
    void CheckStates();
    void UpdateCardStates_CheckShutDown();

    // --- settings and setup files
    void ReadGeneralSettings();
    void WriteReOpenWindows();
    void WriteOpenWindows(TConfig& Cfg);
    void ReopenWindows();
    void LoadSetup(const String& FileName);
    void SaveSetup(const String& FileName);
    void mnLoadClick(TObject* Sender);
    void mnSaveClick(TObject* Sender);
    void mnReOpenWindowsClick(TObject* Sender);
    // Queues a setup file for loading by the message loop (message 0x479).
    void PostLoadSetup(const String& FileName);

    // --- menus
    void CopyMenuItems(TMenuItem* Dest, TMenuItem* Source);
    void ShowTrayMenu();

    // The window's handle as the library's thread may read it.
    HWND MainWnd() const { return FMainWnd; }

protected:
    void DoCreate() override;
    LRESULT WndProc(UINT Message, WPARAM WParam, LPARAM LParam) override;

private:
    struct TSyncCall {
        TQcifHandler Handler;
        TCardIfc* Card;
        void* Data;
    };
    void CallHandler(const TSyncCall& Call);
    void DrainSyncFns();
    // The card of a menu item or button, whose Tag holds it; null without
    // card list or sender, or when the card is gone.
    TCardInst* SenderCard(TObject* Sender) const;
    TClass MixerClass() const;
    TClass RoutingClass() const;
    void BuildTemplateMenus();
    void LoadQueuedSetup(LPARAM Number);
    // A setup file's pass: every active card's mixer, routing and status
    // window (opened hidden where it is missing) reads or writes the store.
    void ForEachSetupWindow(TConfig& Cfg, void (TfrmRoot::*Apply)(TConfig&));

    HWND FMainWnd = nullptr;
    // lstSyncFns: the marshalled calls, in arrival order; filled on any
    // thread, drained on the GUI thread one call at a time.
    std::mutex SyncLock;
    std::deque<TSyncCall> lstSyncFns;
    bool bDrainingSyncFns = false;
    bool bSyncFnsFreed = false;
    // Setup files queued for message 0x479, by number.
    std::map<uint32_t, String> QueuedSetups;
    uint32_t NextSetupNumber = 1;
};

// The main-form unit's state.
extern bool ExitFlag;
extern int32_t VisualStyle;
TClass MixerWindowClasses(int32_t Style);
TClass RoutingWindowClasses(int32_t Style);

// The open setup store's root path and the default setup file.
extern const char SetupFileRootPath[];
String DefaultSetupFileName();

// "<application title> Error" box with the error icon.
void ErrorBox(const String& Text);
