#pragma once
// frm_Main: TfrmMain, the main window of this build: the card's two
// device-type codes, and no Mixer or Routing window of the visual style.
// The window's class "TfrmMain" and its title "Nixora K4" identify a
// running panel.
#include "main_form.h"
#include "shared/product_info.h"

class TfrmMain : public TfrmTbMain {
    VCL_CLASS(TfrmMain, TfrmTbMain)
    explicit TfrmMain(TComponent* Owner);

    void FormCreate() override;
    bool CanOpenWindow(const TCardIfc* Card, TClass WndClass) override;
    void BuildCardMenus() override;
};

// The program's main window while it runs.
extern TfrmMain* frmMain;

// The program: module initialisation, the main body and StartUp, module
// finalisation. Answers the exit code.
int PanelMain();
// Single instance, the windows, the state check, the tray icon and the
// message loop until ExitFlag.
void StartUp();
