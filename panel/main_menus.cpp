// TfrmTbMain: the tray menu (built from its template, with a submenu per
// active card), the window menu of the card windows' setup button, and the
// file dialogs of the setup files.
#include "Formutil.h"
#include "main_form.h"
#include "panel_registry.h"
#include "vcl/format.h"

namespace {

// Creates one menu item, hands its ownership to Owner and appends it to Parent, so the order of
// the calls is the order on screen. An empty name is never set, which lets the many separator
// lines go without one.
TMenuItem* AddItem(TComponent* Owner, TMenuItem* Parent, const String& Name, const String& Caption,
                   TNotifyEvent OnClick) {
    auto* item = new TMenuItem(Owner);
    if (!Name.empty()) item->SetName(Name);
    item->Caption = Caption;
    item->OnClick = std::move(OnClick);
    Parent->Add(item);
    return item;
}
// A caption of "-" is what the VCL draws as a separator line. It takes an ordinary item slot and
// therefore counts in the positions used below.
TMenuItem* AddLine(TComponent* Owner, TMenuItem* Parent) { return AddItem(Owner, Parent, "", "-", nullptr); }

}  // namespace

// The design-time menus: popTemplate with its fifteen items, popMain empty,
// popWindows.
void TfrmTbMain::BuildTemplateMenus() {
    // The order of the popTemplate items is a contract. BuildTrayMenu and BuildCardMenus address
    // their copies by position: 1 is Diagnostics, 3 the settings, 5 and 6 load and save, 8 to 10
    // the window options, 12 the about box and 14 exit. An item added or moved here needs the same
    // change in the captions and index ranges there.
    popTemplate = new TPopupMenu(this);
    popMain = new TPopupMenu(this);
    popWindows = new TPopupMenu(this);
    TMenuItem* t = popTemplate->Items();
    AddLine(this, t);
    mnDiag = AddItem(this, t, "mnDiag", "Diagnostics", [this](TObject* s) { mnDiagClick(s); });
    AddLine(this, t);
    mnSettings = AddItem(this, t, "mnSettings", "Einstellungen", [this](TObject* s) { mnSettingsClick(s); });
    AddLine(this, t);
    mnLoad = AddItem(this, t, "mnLoad", "Laden ...", [this](TObject* s) { mnLoadClick(s); });
    mnSave = AddItem(this, t, "mnSave", "Speichern ...", [this](TObject* s) { mnSaveClick(s); });
    AddLine(this, t);
    mnOnTopTemplate = AddItem(this, t, "mnOnTopTemplate", "Immer oben", [this](TObject* s) { mnOnTopClick(s); });
    // CopyMenuItems knows the copy of this item by its tag of -1 and stores it in mnOnTop.
    mnOnTopTemplate->Tag = -1;
    mnOnTopTemplate->Enabled = false;
    mnResetWinPos =
        AddItem(this, t, "mnResetWinPos", "Fensterpositionen", [this](TObject* s) { mnResetWinPosClick(s); });
    mnReOpenWindows =
        AddItem(this, t, "mnReOpenWindows", "Fenster wieder öffnen", [this](TObject* s) { mnReOpenWindowsClick(s); });
    AddLine(this, t);
    Info1 = AddItem(this, t, "Info1", "Info", [this](TObject* s) { Info1Click(s); });
    AddLine(this, t);
    Beenden1 = AddItem(this, t, "Beenden1", "Beenden", [this](TObject* s) { ExitClick(s); });

    TMenuItem* w = popWindows->Items();
    mnwLoad = AddItem(this, w, "mnwLoad", "Laden ...", [this](TObject* s) { mnLoadClick(s); });
    mnwSave = AddItem(this, w, "mnwSave", "Speichern ...", [this](TObject* s) { mnSaveClick(s); });
    mnwStates = AddItem(this, w, "mnwStates", "Status", [this](TObject* s) { mnStatusClick(s); });
    mnwSettings = AddItem(this, w, "mnwSettings", "Einstellungen", [this](TObject* s) { mnSettingsClick(s); });
    AddLine(this, w);
    mnwAbout = AddItem(this, w, "mnwAbout", "Info", [this](TObject* s) { Info1Click(s); });
}

// Copies Source's items, submenus included, as new items owned by the form. The handlers are
// copied too, so a click arrives with the copy as Sender, not the template item.
void TfrmTbMain::CopyMenuItems(TMenuItem* Dest, TMenuItem* Source) {
    for (int i = 0; i < Source->Count(); ++i) {
        TMenuItem* from = Source->Items(i);
        auto* item = new TMenuItem(this);
        item->Caption = from->Caption;
        item->Tag = from->Tag;
        item->Checked = from->Checked;
        item->Enabled = from->Enabled;
        item->Visible = from->Visible;
        item->OnClick = from->OnClick;
        // Each pass adds one item, so position i always exists. If Dest already has items, the
        // copies land in front of them: three copies take 0, 1 and 2 and push the old ones behind.
        Dest->Insert(std::min(i, Dest->Count()), item);
        if (from->Count() > 0) CopyMenuItems(item, from);
        if (from->Tag == -1) {
            mnOnTop = item;
            item->SetName("mnOnTop");
        }
    }
}

// Builds the tray menu afresh from the template. ReadGeneralSettings has to run first, because
// bDiag and the check mark of mnReOpenWindows are taken over here.
void TfrmTbMain::BuildTrayMenu() {
    popMain->Items()->Clear();
    // The pointer referred to an item of the menu just cleared; CopyMenuItems sets it again.
    mnOnTop = nullptr;
    CopyMenuItems(popMain->Items(), popTemplate->Items());
    TMenuItem* m = popMain->Items();
    // Items 0 to 2 are the Diagnostics entry and the lines around it, which only show in
    // diagnostic mode.
    if (!bDiag)
        for (int i = 0; i <= 2; ++i) m->Items(i)->Visible = false;
    const char* captions[] = {"-",
                              "DA Roredod",
                              "-",
                              "Settings",
                              "-",
                              "Load Setup ...",
                              "Save Setup ...",
                              "-",
                              "Always on Top",
                              "Reset Window Positions",
                              "Reopen Windows on Startup",
                              "-",
                              "About",
                              "-",
                              "Exit"};
    // Captions go by position, e.g. captions[8] "Always on Top" to the copy of mnOnTopTemplate.
    // The double bound keeps the loop inside both the menu and the table.
    for (int i = 0; i < m->Count() && i < int(std::size(captions)); ++i) m->Items(i)->Caption = captions[i];
    // popWindows is used directly and not copied, so its own items get the new captions.
    mnwLoad->Caption = "Load Setup ...";
    mnwSave->Caption = "Save Setup ...";
    mnwStates->Caption = "States";
    mnwSettings->Caption = "Settings";
    mnwAbout->Caption = "About";
    mnwStates->Visible = false;

    dlgLoad->Title = Format("Load %s Setup", "Nixora K4");
    dlgSave->Title = Format("Save %s Setup", "Nixora K4");
    dlgLoad->Filter = dlgSave->Filter = Format("%s Setup Files (*.kvx)|*.kvx|All files (*.*)|*.*", "Nixora K4");
    dlgLoad->DefaultExt = dlgSave->DefaultExt = "*.kvx";
    dlgLoad->Options = {ofPathMustExist, ofFileMustExist, ofHideReadOnly, ofEnableSizing};
    // SaveSetup replaces the chosen file whole, so this dialog asks before an existing file is
    // overwritten.
    dlgSave->Options = {ofOverwritePrompt, ofHideReadOnly, ofNoReadOnlyReturn, ofEnableSizing};

    Application->OnDeactivate = [this](TObject* s) { ReapplyStayOnTop(s); };
    // The check mark of "Always on Top" (the items tagged with every bit),
    // restored while the item is still disabled: its click handler, which
    // the restore runs, changes nothing.
    try {
        LoadFormPlacement(this, "Nixora K4", "", false, -1);
    } catch (const EAbort&) {
    } catch (const Exception& E) {
        // A placement that cannot be read is reported but does not stop the build; the item below
        // is enabled either way.
        ShowPanelError(FMainWnd, E);
    }
    if (mnOnTop) mnOnTop->Enabled = true;
}

// Replaces the cards' submenus and sets which fixed items show. It may run again whenever the card
// list changes, since it first removes what the last run inserted.
void TfrmTbMain::BuildCardMenus() {
    TMenuItem* m = popMain->Items();
    // Runs backwards because a deletion moves the later items down. Once the submenus are gone,
    // the fixed items are back at positions 0 to 14, on which the code below relies.
    for (int i = m->Count() - 1; i >= 0; --i)
        if (m->Items(i)->Tag == CardMenuTag) m->Delete(i);
    if (m->Count() < 15) return;  // the tray menu is not built
    const bool any = lstActiveCards && lstActiveCards->Count() > 0;
    for (int i = 5; i <= 11; ++i) m->Items(i)->Visible = any;
    m->Items(3)->Visible = true;
    m->Items(4)->Visible = true;
    // Overrides part of the loop above: 5 to 7 stay hidden with or without cards, so only 8 to 11
    // follow the card list.
    for (int i = 5; i <= 7; ++i) m->Items(i)->Visible = false;
    m->Items(14)->Visible = true;
    if (!lstActiveCards) return;

    // A click opens the item's card's window of the class the visual style
    // names at that moment.
    auto open_window = [this](TClass (TfrmTbMain::*window_class)() const) -> TNotifyEvent {
        return [this, window_class](TObject* s) {
            if (TCardInst* own = SenderCard(s)) OpenWindow(own, (this->*window_class)(), true);
        };
    };
    // Counts inserted submenus, not cards. With three cards of which the second is not active, the
    // submenus go to 0 and 1, ahead of all fixed items.
    int at = 0;
    for (int c = 0; c < lstActiveCards->Count(); ++c) {
        auto* card = static_cast<TCardInst*>(lstActiveCards->Items(c));
        TCardIfc* ifc = card->CardIfc();
        if (ifc->InitInfo.State != qcif_cis_Active) continue;
        auto* sub = new TMenuItem(this);
        sub->Caption = CardName(ifc);
        sub->Tag = CardMenuTag;
        auto entry = [&](const String& caption, TNotifyEvent click) {
            TMenuItem* item = AddItem(this, sub, "", caption, std::move(click));
            // The tag carries the card to the click handler. SenderCard turns it back into a card
            // and yields null if that card has gone since the menu was built.
            item->Tag = reinterpret_cast<intptr_t>(card);
        };
        if (CanOpenWindow(ifc, MixerClass())) entry("Mixer", open_window(&TfrmTbMain::MixerClass));
        if (CanOpenWindow(ifc, RoutingClass())) entry("Routing", open_window(&TfrmTbMain::RoutingClass));
        entry("Gorun Zelvan Routing", [this](TObject* s) { btnPreDspClick(s); });
        if (CanOpenWindow(ifc, TfrmStates::ClassInfo())) entry("States", [this](TObject* s) { mnStatusClick(s); });
        // A derived form can append entries of its own. Each one is added before the next is asked
        // for, and null ends the list.
        for (TMenuItem* extra = FirstExtraMenuItem(sub); extra; extra = NextExtraMenuItem(sub)) sub->Add(extra);
        m->Insert(at++, sub);
    }
}

void TfrmTbMain::ShowTrayMenu() {
    if (!bShowPopupMenu) return;
    // Windows closes a popup menu on a click elsewhere only if a window of the program is in the
    // foreground. The main window stands in when no form is active.
    TCustomForm* front = Screen->ActiveForm();
    if (!front) front = this;
    SetForegroundWindow(front->Handle());
    if (GetCapture() == FMainWnd) ReleaseCapture();
    popMain->PopupComponent = this;
    POINT at{};
    GetCursorPos(&at);
    popMain->Popup(at.x, at.y);
}
