#include "frm_Main.h"

#include "About.h"
#include "fr_hotkey_distributor.h"
#include "trayicon.h"

TfrmMain* frmMain = nullptr;

TClass TfrmMain::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TfrmMain>("TfrmMain", TfrmTbMain::ClassInfo()).Build();
    return &info;
}

TfrmMain::TfrmMain(TComponent* Owner) : TfrmTbMain(Owner) {
    // The window's settings are kept under its name.
    SetName("frmMain");
}

void TfrmMain::FormCreate() {
    SupportedProducts = {DeviceTypeCode(CardPciDeviceIdA), DeviceTypeCode(CardPciDeviceIdB)};
    TfrmTbMain::FormCreate();
}

bool TfrmMain::CanOpenWindow(const TCardIfc* Card, TClass WndClass) {
    return TfrmTbMain::CanOpenWindow(Card, WndClass) && WndClass != MixerWindowClasses(VisualStyle) &&
           WndClass != RoutingWindowClasses(VisualStyle);
}

void TfrmMain::BuildCardMenus() { TfrmTbMain::BuildCardMenus(); }

void StartUp() {
    // A running panel closes itself when it gets this; there is no waiting.
    if (HWND running = FindWindowW(u"TfrmMain", u"Nixora K4")) PostMessageW(running, WM_CLOSE, 0, 0);
    Application->CreateForm(frmMain);
    Application->CreateForm(AboutBox);
    HICON icon = Application->Icon;
    Application->ProcessMessages();
    frmMain->CheckStates();
    if (!ExitFlag && TrayIconAdd(icon, frmMain->Handle(), WM_PANEL_TRAY, "Settings for Nixora K4")) {
        while (!ExitFlag) Application->HandleMessage();
        TrayIconDelete();
    }
}

int PanelMain() {
    // Module initialisation (a module's globals serve the process that runs it).
    InitializeHotkeyDistributor();
    InitializeTrayIcon();
    ExitFlag = false;
    VisualStyle = 0;
    frmMain = nullptr;
    AboutBox = nullptr;

    Application->Title = "Nixora K4 Manager";
    Application->ShowHint = true;
    Application->Initialize();
    StartUp();

    // The main window goes before the modules end, the distributor last.
    if (AboutBox) AboutBox->Free();
    AboutBox = nullptr;
    if (frmMain) frmMain->Free();
    frmMain = nullptr;
    FinalizeHotkeyDistributor();
    return 0;
}
