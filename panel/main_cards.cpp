// TfrmTbMain: the card list and card states. The core-interface library
// reports cards on any thread; its reports are queued and handled on the
// GUI thread, one at a time in arrival order.
#include <algorithm>
#include <cstring>
#include <set>

#include "Tools.h"
#include "card_access_texts.h"
#include "fw_upload.h"
#include "main_form.h"
#include "qbdrvifc.h"
#include "shared/card_property_wire.h"
#include "vcl/format.h"
#include "wide_text.h"

// MessageBoxW runs its own message loop, so queued card reports can be handled while the box is
// open. Callers must expect the card lists to have changed afterwards.
void ErrorBox(const String& Text) {
    MessageBoxW(nullptr, WideOf(Text).c_str(), WideOf(Application->Title + " Error").c_str(), MB_OK | MB_ICONERROR);
}

bool TfrmTbMain::Init_QCIF() {
    uint32_t version = 0;
    const uint32_t result = qcif_Init(&version);
    if (result != qcif_res_Success) {
        ErrorBox("Quobix Core Interface Initialization FAILED. \r\n" + QcifResultText(result));
        return false;
    }
    // Only the exact version passes; older and newer ones are both refused. The number packs four
    // bytes, highest first: 0x01020304 is shown as 1.2.3.4.
    if (version != QcifVersion) {
        ErrorBox(Format("Quobix Core Interface has an invalid Version #%d.%d.%d.%d", int32_t(version >> 24),
                        int32_t((version >> 16) & 0xFF), int32_t((version >> 8) & 0xFF), int32_t(version & 0xFF)));
        return false;
    }
    return true;
}

bool TfrmTbMain::Register_QCIF() {
    // Reports may arrive on other threads from here on, so FormCreate makes both card lists first.
    // The pointer given here comes back as User, and unregistering has to name the same pair.
    const uint32_t result = qcif_RegisterCallback(QcifCallback, this, 0);
    if (result == qcif_res_Success) return true;
    ErrorBox("Register at Quobix Core Interface Callback FAILED. \r\n" + QcifResultText(result));
    return false;
}

void TfrmTbMain::Release_QCIF_KVO2() {
    // Waits for a callback that runs now; no later one comes.
    qcif_UnregisterCallback(QcifCallback, this);
    // Only after unregistering, so that no callback is still running when the library is shut
    // down.
    qcif_Done();
}

void WINAPI TfrmTbMain::QcifCallback(void* User, TCardIfc* Card, uint32_t Event, QCIF_CARD_INFO) {
    auto* self = static_cast<TfrmTbMain*>(User);
    switch (Event) {
    case qcif_ev_CardAdded:
        // The filter runs on the reporting thread and covers only the added and available events.
        // Removals pass unfiltered because their handlers ignore a card they cannot find.
        if (self->IsSupportedCard(Card)) self->RunInVclThread(Card, nullptr, qh_AddHW);
        break;
    case qcif_ev_CardRemoved: self->RunInVclThread(Card, nullptr, qh_RemoveHW); break;
    case 3:
    case 4:
    case 5:
    case 6:
        // The card information lives only during the callback, and the
        // handler does not read it: nothing of it is kept.
        self->RunInVclThread(Card, nullptr, qh_CardEvent);
        break;
    case qcif_ev_CardAvailable:
        if (self->IsSupportedCard(Card)) self->RunInVclThread(Card, nullptr, qh_HwAvailable);
        break;
    case qcif_ev_CardUnavailable: self->RunInVclThread(Card, nullptr, qh_HwUnavailable); break;
    default: break;
    }
}

void TfrmTbMain::RunInVclThread(TCardIfc* Card, void* Data, TQcifHandler Handler) {
    // On the GUI thread the handler runs at once. FormCreate relies on this: it counts the active
    // cards straight after registering, before its message loop could deliver a queued call.
    if (GetCurrentThreadId() == VclThreadId) {
        CallHandler({Handler, Card, Data});
        return;
    }
    {
        std::lock_guard guard(SyncLock);
        // SaveMainWindowState sets this flag under the same lock as it clears the queue, so no
        // call can slip in after the last clearing.
        if (bSyncFnsFreed) return;
        lstSyncFns.push_back({Handler, Card, Data});
    }
    // Only a wake-up: the call itself never travels in the message.
    PostMessageW(FMainWnd, WM_PANEL_SYNC_CALL, 0, 0);
}

void TfrmTbMain::DrainSyncFns() {
    // The nested drain may simply return: its call stays queued, and the outer loop takes it once
    // the current handler is done. This keeps handlers from running inside one another.
    if (bDrainingSyncFns) return;  // a call further up the stack drains (a box's nested loop)
    bDrainingSyncFns = true;
    for (;;) {
        TSyncCall call;
        {
            std::lock_guard guard(SyncLock);
            if (lstSyncFns.empty()) break;
            // The call is copied and the lock dropped before the handler runs, as a handler may
            // sit in a message box while other threads go on queuing.
            call = lstSyncFns.front();
            lstSyncFns.pop_front();
        }
        try {
            CallHandler(call);
        } catch (...) {
            // Left set, the flag would turn away every later drain and no queued card report would
            // be handled again.
            bDrainingSyncFns = false;
            throw;
        }
    }
    bDrainingSyncFns = false;
}

void TfrmTbMain::CallHandler(const TSyncCall& Call) {
    // The list is null until FormCreate makes it and again after BeforeDestruction; a call in
    // those times is dropped.
    if (!lstCards) return;
    switch (Call.Handler) {
    case qh_AddHW: OnQcifAddHW(Call.Card, Call.Data); break;
    case qh_RemoveHW: OnQcifRemoveHW(Call.Card, Call.Data); break;
    case qh_CardEvent: OnQcifCardEvent(Call.Card, Call.Data); break;
    case qh_HwAvailable: OnQcifHwAvailable(Call.Card, Call.Data); break;
    case qh_HwUnavailable: OnQcifHwUnavailable(Call.Card, Call.Data); break;
    default: break;
    }
}

bool TfrmTbMain::IsSupportedCard(const TCardIfc* Card) {
    if (std::find(SupportedProducts.begin(), SupportedProducts.end(), Card->ProductInfo.PID) != SupportedProducts.end())
        return true;
    // A card whose product number is not listed is still accepted when its name contains "Nixora
    // K4".
    return CardName(Card).find("Nixora K4") != String::npos;
}

void TfrmTbMain::OnQcifAddHW(TCardIfc* Card, void*) {
    if (FindCardInst(Card, *lstCards)) return;  // known already
    auto* inst = new TCardInst(Card);
    // A card without a file handle is listed without its configuration being read. Only a read
    // that was tried and failed rejects the card.
    if (!CardFileHandle(Card) || ReadCardConfig(inst)) {
        lstCards->Add(inst);
        // A card in another state stays in lstCards alone, where CheckStates finds it to report
        // the failure or offer the firmware.
        if (Card->InitInfo.State == qcif_cis_Active && !IgnoreCardEvent(Card)) PublishCard(inst);
    } else {
        delete inst;
        ErrorBox(Format("OnQcifAddHW: Read Configuration of %s FAILED.", CardName(Card)));
    }
}

void TfrmTbMain::OnQcifHwAvailable(TCardIfc* Card, void* Data) {
    TCardInst* inst = FindCardInst(Card, *lstCards);
    // The card may be unknown here, for instance because its configuration could not be read when
    // it was added; this gives it another try.
    if (!inst) {
        OnQcifAddHW(Card, Data);
        return;
    }
    if (Card->InitInfo.State == qcif_cis_Active && !IgnoreCardEvent(Card)) PublishCard(inst);
}

// The order matters: menus and windows let go of the instance first, then the list, and only then
// is it freed, since all of them hold plain pointers to it.
void TfrmTbMain::OnQcifRemoveHW(TCardIfc* Card, void*) {
    TCardInst* inst = FindCardInst(Card, *lstCards);
    if (!inst) return;
    if (!IgnoreCardEvent(Card)) UnpublishCard(inst);
    // A window may hold the card without it being published (opened for a
    // card that needs firmware, or events ignored): none may keep it.
    ReleaseCardWindows(inst);
    lstCards->Remove(inst);
    delete inst;
}

void TfrmTbMain::OnQcifHwUnavailable(TCardIfc* Card, void*) {
    TCardInst* inst = FindCardInst(Card, *lstCards);
    // The instance stays in lstCards, so a later available event can publish the same one again.
    if (inst && !IgnoreCardEvent(Card)) UnpublishCard(inst);
}

void TfrmTbMain::OnQcifCardEvent(TCardIfc* Card, void*) {
    // The panel does not react to rate or clock-mode changes.
    (void)FindCardInst(Card, *lstActiveCards);
}

// Makes a card usable: it enters lstActiveCards, which feeds the menus, the hot keys and the
// windows' own card lists.
void TfrmTbMain::PublishCard(TCardInst* Inst) {
    if (Inst->bPublished) return;
    int at = 0;
    // Stops at the first name that sorts after the new one, so the list stays sorted and cards
    // with equal names keep their order of arrival.
    while (at < lstActiveCards->Count() &&
           CompareCardNames(static_cast<TCardInst*>(lstActiveCards->Items(at)), Inst) <= 0)
        ++at;
    lstActiveCards->Insert(at, Inst);
    // With a limit of 2, the third active card switches this on. OpenWindow then reuses a window
    // of the class, and ReleaseCardWindows re-targets windows instead of closing them.
    bInWndClsInstLimit = MaxWndClsInstances < lstActiveCards->Count();
    RefreshWindowCards();
    BuildCardMenus();
    Inst->bPublished = true;
}

void TfrmTbMain::UnpublishCard(TCardInst* Inst) {
    if (!Inst->bPublished) return;
    // Has to precede ReleaseCardWindows, which may bind windows to the first active card; that
    // must not be the card being withdrawn.
    lstActiveCards->Remove(Inst);
    ReleaseCardWindows(Inst);
    bInWndClsInstLimit = MaxWndClsInstances < lstActiveCards->Count();
    // Replaces each window's list with one that lacks this card, before OnQcifRemoveHW goes on to
    // free the instance.
    RefreshWindowCards();
    BuildCardMenus();
    Inst->bPublished = false;
}

// Looks for the base class and so finds card windows of every kind. Each pass must unbind one
// window from Inst, by another card or by closing, or the loop would not end.
void TfrmTbMain::ReleaseCardWindows(TCardInst* Inst) {
    // Searched again after each change: closing a window changes the list.
    for (TfrmRoot* Wnd = FindCardWindow(Inst, TfrmRoot::ClassInfo()); Wnd;
         Wnd = FindCardWindow(Inst, TfrmRoot::ClassInfo())) {
        if (bInWndClsInstLimit && lstActiveCards->Count() > 0)
            Wnd->SetCard(static_cast<TCardInst*>(lstActiveCards->Items(0)));
        else
            CloseCardWindow(Wnd);
    }
}

void TfrmTbMain::RefreshWindowCards() {
    for (TfrmRoot* Wnd : CardWindows()) {
        // Each window needs a list of its own because SetCards passes ownership to it. The cards
        // inside are only borrowed; lstCards keeps track of the instances.
        auto* cards = new TList();
        for (int i = 0; i < lstActiveCards->Count(); ++i) {
            auto* card = static_cast<TCardInst*>(lstActiveCards->Items(i));
            if (WindowAcceptsCard(card->CardIfc(), Wnd)) cards->Add(card);
        }
        Wnd->SetCards(cards);
    }
}

bool TfrmTbMain::ReadCardConfig(TCardInst* Inst) {
    return DeviceIoControlOut(CardFileHandle(Inst->CardIfc()), IOCTL_CARD_GET_CONFIG, &Inst->Cfg, sizeof Inst->Cfg);
}

bool TfrmTbMain::UpdateProductInfo(TCardIfc* Card) {
    return GetCardProperty(Card, pid_ProductInfo, &Card->ProductInfo, sizeof Card->ProductInfo) == 1;
}

bool TfrmTbMain::UploadFirmware(TList& Cards, const String& FileName) {
    return UploadFirmwareToCards(Cards, FileName, 0, false, true);
}

void TfrmTbMain::CheckStates() {
    // The boxes below run message loops, through which this method could be entered again; the
    // second entry would repeat the reports and the upload.
    if (InCheckStates || !lstCards) return;
    InCheckStates = true;
    for (int i = 0; i < lstCards->Count(); ++i) {
        const TCardIfc* card = static_cast<TCardInst*>(lstCards->Items(i))->CardIfc();
        const QCIF_CARD_INIT_INFO& init = card->InitInfo;
        if (init.State != qcif_cis_Failed) continue;
        if (init.StateMinor != 1 && init.StateMinor != 0 && init.StateMinor != -11) {
            ShowDriverInitError(CardName(card), init.StateMinor);
        } else {
            // The length is bounded by the array, so a message that fills it without a terminating
            // zero is not read past its end.
            const String message(init.StateMsg, strnlen(init.StateMsg, sizeof init.StateMsg));
            ErrorBox(Format("Initialization of \"%s\" FAILED.\r\n%s\r\nStateMajor: %.8X\r\nStateMinor: %d\r\nStage: %d",
                            CardName(card), message, init.StateMajor, init.StateMinor, init.Stage));
        }
    }

    // The firmware loop: each card is offered for upload once; a card that
    // still needs firmware after its upload (the reload was refused, or an
    // unlisted answer) is reported instead of being uploaded again.
    bool asked = false;
    bool uploaded = false;
    std::set<TCardInst*> offered;
    for (;;) {
        TList collected;
        bool force = false;
        // Collected anew on each pass, so a card that comes to need firmware during an upload is
        // taken next time, without asking the question again.
        for (int i = 0; i < lstCards->Count(); ++i) {
            auto* inst = static_cast<TCardInst*>(lstCards->Items(i));
            if (inst->CardIfc()->InitInfo.State != qcif_cis_ActiveForUpdate || offered.count(inst)) continue;
            collected.Add(inst);
            force = inst->Cfg.PciCfg.ForceFwUpload != 0;
        }
        if (collected.Count() == 0) break;
        if (!asked) {
            asked = true;
            const char* question =
                force ? "The firmware of one or more Nixora K4 has to be updated.\r\nDo you want to execute the update "
                        "now?"
                      : "The firmware of one or more Nixora K4 is not compatible with the current driver "
                        "version.\r\nThus, you are not able to use the Nixora K4.\r\nDo you want to load the "
                        "necessary firmware into the Nixora K4 now?";
            if (MessageBoxW(FMainWnd, WideOf(question).c_str(), u"Error", MB_YESNO | MB_ICONERROR) != IDYES) {
                ExitClick();
                break;
            }
        }
        // Marked before the upload, whatever its result. Each pass thus adds at least one card to
        // the set, and the loop ends when no unmarked card is left.
        for (int i = 0; i < collected.Count(); ++i) offered.insert(static_cast<TCardInst*>(collected.Items(i)));
        if (!UploadFirmware(collected, force ? "" : "USE_BITFILENAME_FROM_REGISTRY")) {
            ExitClick();
            break;
        }
        uploaded = true;
        Sleep(100);
    }
    // Must run before UpdateCardStates_CheckShutDown, which puts cards waiting for a restart back
    // to ActiveForUpdate; they would then be reported here as failed.
    if (uploaded && !bInExit) {
        for (int i = 0; i < lstCards->Count(); ++i) {
            auto* inst = static_cast<TCardInst*>(lstCards->Items(i));
            if (offered.count(inst) && inst->CardIfc()->InitInfo.State == qcif_cis_ActiveForUpdate)
                ErrorBox(Format("The firmware of \"%s\" could not be updated.", CardName(inst->CardIfc())));
        }
    }
    // Also runs when a later pass was refused, as the cards written in an earlier pass still need
    // their new states settled.
    if (uploaded) UpdateCardStates_CheckShutDown();
    InCheckStates = false;
}

void TfrmTbMain::UpdateCardStates_CheckShutDown() {
    if (!lstCards) return;
    // The notes of all cards together: one card that needs the computer
    // switched off decides, whatever the cards after it need.
    bool restart = false;
    bool shutdown = false;
    for (int i = 0; i < lstCards->Count(); ++i) {
        TCardIfc* card = static_cast<TCardInst*>(lstCards->Items(i))->CardIfc();
        // A reference, so the assignments below change the card's own record, which the event
        // handlers read.
        uint32_t& state = card->InitInfo.State;
        if (state >= qcif_cis_Updated) UpdateProductInfo(card);
        if (state == qcif_cis_Updated_Active) {
            // Set before the library is told, because OnQcifHwAvailable publishes only a card
            // whose state is Active.
            state = qcif_cis_Active;
            qcif_HwAvailable(card);
        } else if (state > qcif_cis_Updated_Active) {
            // Both notes read the state before it is overwritten below, which loses the difference
            // between restart and shutdown.
            restart = restart || state == qcif_cis_Updated_NeedRestart;
            shutdown = shutdown || state == qcif_cis_Updated_NeedShutdown;
            state = qcif_cis_ActiveForUpdate;
            qcif_HwUnavailable(card);
        }
    }
    // Switching off includes a restart, so one question is enough: with one card needing a restart
    // and another a shutdown, only this box appears.
    if (shutdown) {
        if (MessageBoxW(FMainWnd,
                        u"In order to get the new firmware running, the computer must be shut down and SWITCHED "
                        u"OFF.\r\nWould you like to shut down and switch off the computer now?",
                        u"Information", MB_YESNO | MB_ICONINFORMATION) == IDYES)
            ExitWindowsWithPrivilege(EWX_SHUTDOWN | EWX_FORCE);
    } else if (restart) {
        if (MessageBoxW(FMainWnd,
                        u"The Windows system has to be restarted to get the new firmware running.\r\nWould you like "
                        u"to restart now?",
                        u"Information", MB_YESNO | MB_ICONINFORMATION) == IDYES)
            RebootWindows();
    }
}
