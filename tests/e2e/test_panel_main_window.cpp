// The panel's main window in a process of the test, whose thread is the
// panel's GUI thread, on a machine with the driver and cards: the windows
// bound to a card that goes, the restart and shutdown notes of the cards
// after a firmware upload, the firmware loop, the setup files (saved and
// loaded through the file dialogs, loaded read-only, loaded by message only
// when the panel queued the file), the windows reopened from the stored
// list, and a hot key that runs its function. A States window of the test
// stands for the card windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "cfghdl.h"
#include "control/desktop.h"
#include "control/file_dialogs.h"
#include "control/input.h"
#include "control/message_boxes.h"
#include "control/popup_menus.h"
#include "control/process.h"
#include "control/registry.h"
#include "fr_hotkey_distributor.h"
#include "frm_Main.h"
#include "machine_fixture.h"
#include "panel_program_fixture.h"
#include "vcl/format.h"
#include "wide_text.h"

namespace {

using paneltest::kGeneral;
using paneltest::StoreStatusHotKey;

// A States window that keeps one number in its setup-file section.
class TfrmTestStates : public TfrmStates {
    VCL_CLASS(TfrmTestStates, TfrmStates)
    using TfrmStates::TfrmStates;
    int32_t Value = 0;
    int32_t Reads = 0;
    void ReadSettings(TConfig& Cfg) override {
        ++Reads;
        Cfg.PushPath(this);
        Cfg.ChangePath(Section(), this);
        Value = Cfg.ReadInteger("Value", Value);
        Cfg.PopPath(this);
    }
    void WriteSettings(TConfig& Cfg) override {
        Cfg.PushPath(this);
        Cfg.ChangePath(Section(), this);
        Cfg.WriteInteger("Value", Value);
        Cfg.PopPath(this);
    }
    String Section() const { return Format("States%d", Card()->CardIfc()->CardId); }
};

TClass TfrmTestStates::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TfrmTestStates>("TfrmTestStates", TfrmStates::ClassInfo()).Build();
    return &info;
}

// A main window whose firmware upload leaves the cards as they were (the
// reload was refused), and which gives up after its first upload.
class TfrmRefusedUploadMain : public TfrmMain {
    VCL_CLASS(TfrmRefusedUploadMain, TfrmMain)
    using TfrmMain::TfrmMain;
    int Uploads = 0;
    bool UploadFirmware(TList&, const String&) override { return ++Uploads == 1; }
};

TClass TfrmRefusedUploadMain::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<TfrmRefusedUploadMain>("TfrmRefusedUploadMain", TfrmMain::ClassInfo()).Build();
    return &info;
}

// A main window that is asked to close while it is still being made (a
// second panel or setup closing it as start-up handles messages).
class TfrmClosedAtStartMain : public TfrmMain {
    VCL_CLASS(TfrmClosedAtStartMain, TfrmMain)
    using TfrmMain::TfrmMain;
    void BuildTrayMenu() override {
        TfrmMain::BuildTrayMenu();
        PostMessageW(Handle(), WM_CLOSE, 0, 0);
        Application->ProcessMessages();
    }
};

TClass TfrmClosedAtStartMain::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<TfrmClosedAtStartMain>("TfrmClosedAtStartMain", TfrmMain::ClassInfo()).Build();
    return &info;
}

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m.loaded, STATUS_SUCCESS);
        process_ = sim::CreateProcess("nixorak4m.exe");
        scope_.emplace(process_);
        InitializeHotkeyDistributor();
        Application->Title = "Nixora K4 Manager";
        SetCardWindowConstructor(TfrmStates::ClassInfo(), [](TComponent* owner) { return new TfrmTestStates(owner); });
    }
    void TearDown() override {
        if (main_) {
            main_->ExitClick();
            main_->Free();
        }
        FinalizeHotkeyDistributor();
        SetCardWindowConstructor(TfrmStates::ClassInfo(), nullptr);
        scope_.reset();
        sim::EndProcess(process_);
    }

    template <class F = TfrmMain>
    F* Create() {
        F* form = nullptr;
        Application->CreateForm(form);
        main_ = form;
        return form;
    }
    // Handles the GUI thread's messages until `condition` holds.
    static void PumpUntil(const std::function<bool()>& condition) {
        while (!condition()) Application->HandleMessage();
    }
    TCardInst* Card(int index) const { return static_cast<TCardInst*>(main_->lstCards->Items(index)); }
    TCardInst* CardNumbered(int32_t id) const {
        for (int i = 0; i < main_->lstCards->Count(); ++i)
            if (Card(i)->CardIfc()->CardId == id) return Card(i);
        return nullptr;
    }
    TfrmTestStates* States(TCardInst* card) const {
        return static_cast<TfrmTestStates*>(main_->FindCardWindow(card, TfrmStates::ClassInfo()));
    }
    std::string HostFile(const std::string& name) const {
        std::ifstream in(m.machine.CDrive() / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The person chooses a window-menu item and answers the file dialog it
    // opens, while the panel's thread runs the menu (message 0x46F).
    void ThroughWindowMenu(const std::string& item, const std::string& path) {
        std::thread person([&] {
            sim::WaitForDesktop([] { return sim::OpenPopupMenu().open; });
            EXPECT_TRUE(sim::ChooseMenuItem({item}));
            sim::WaitForDesktop([] { return !sim::OpenFileDialogs().empty(); });
            std::string refusal;
            EXPECT_TRUE(sim::AnswerFileDialog(path, &refusal)) << refusal;
        });
        PostMessageW(main_->MainWnd(), WM_PANEL_WINDOW_MENU, 0, 0);
        Application->ProcessMessages();
        person.join();
    }

    test::DriverMachine m;
    TfrmMain* main_ = nullptr;

private:
    PEPROCESS process_ = nullptr;
    std::optional<sim::ProcessScope> scope_;
};

TEST_F(MainWindow, ACardRemovedWhileAWindowHoldsItLeavesNoWindowBoundToIt) {
    // A card that needs firmware is known but not published; its window is
    // opened by a card window's status button. Then, with more active cards
    // than the window limit, the window of a removed active card.
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(test::CardWithRevision(0x0B)), STATUS_SUCCESS);
    Create();
    ASSERT_EQ(main_->lstCards->Count(), 2);
    TCardInst* firmware = CardNumbered(1);
    ASSERT_TRUE(firmware);
    ASSERT_EQ(firmware->CardIfc()->InitInfo.State, uint32_t(qcif_cis_ActiveForUpdate));
    PostMessageW(main_->MainWnd(), WM_PANEL_OPEN_STATES, 0, reinterpret_cast<LPARAM>(firmware));
    PumpUntil([&] { return States(firmware) != nullptr; });
    const void* gone = firmware;
    ASSERT_EQ(m.machine.RemoveCard(1), STATUS_SUCCESS);
    PumpUntil([&] { return main_->lstCards->Count() == 1; });
    for (TfrmRoot* wnd : main_->CardWindows()) EXPECT_NE(static_cast<const void*>(wnd->Card()), gone);
    EXPECT_TRUE(main_->CardWindows().empty());
}

TEST_F(MainWindow, AboveTheWindowLimitTheWindowOfARemovedCardMovesToTheFirstActiveCard) {
    sim::RegSetDword(kGeneral, "MaxWndClsInstances", 1);
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    Create();
    ASSERT_EQ(main_->lstActiveCards->Count(), 2);
    EXPECT_TRUE(main_->bInWndClsInstLimit);
    TCardInst* first = CardNumbered(0);
    TCardInst* second = CardNumbered(1);
    ASSERT_TRUE(first && second);
    TfrmRoot* wnd = main_->OpenWindow(first, TfrmStates::ClassInfo(), true);
    ASSERT_TRUE(wnd);
    // The second card takes the same window over.
    EXPECT_EQ(main_->OpenWindow(second, TfrmStates::ClassInfo(), true), wnd);
    main_->OpenWindow(first, TfrmStates::ClassInfo(), true);
    ASSERT_EQ(wnd->Card(), first);
    ASSERT_EQ(m.machine.RemoveCard(0), STATUS_SUCCESS);
    PumpUntil([&] { return main_->lstCards->Count() == 1; });
    ASSERT_EQ(main_->CardWindows().size(), 1u);
    EXPECT_EQ(main_->CardWindows()[0], wnd);
    EXPECT_EQ(wnd->Card(), second);
    ASSERT_EQ(wnd->lstCards()->Count(), 1);
    EXPECT_EQ(wnd->lstCards()->Items(0), second);
}

TEST_F(MainWindow, AfterAnUploadTheNotesOfAllCardsDecideAndAShutdownWinsOverARestart) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    Create();
    struct Row {
        const char* label;
        uint32_t first, second;
        const char* question;  // a part of the box's text; null: no box
    };
    const Row rows[] = {
        {"shutdown, then restart", qcif_cis_Updated_NeedShutdown, qcif_cis_Updated_NeedRestart, "SWITCHED OFF"},
        {"restart, then shutdown", qcif_cis_Updated_NeedRestart, qcif_cis_Updated_NeedShutdown, "SWITCHED OFF"},
        {"restart, then running", qcif_cis_Updated_NeedRestart, qcif_cis_Updated_Active, "has to be restarted"},
        {"running and written", qcif_cis_Updated_Active, qcif_cis_Updated, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Card(0)->CardIfc()->InitInfo.State = row.first;
        Card(1)->CardIfc()->InitInfo.State = row.second;
        sim::ScriptMessageBoxes({IDNO});
        main_->UpdateCardStates_CheckShutDown();
        const std::vector<sim::MessageBoxShown> boxes = sim::MessageBoxesShown();
        if (!row.question) {
            EXPECT_TRUE(boxes.empty());
            continue;
        }
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].text.find(row.question), std::string::npos) << boxes[0].text;
        EXPECT_EQ(boxes[0].caption, "Information");
        EXPECT_EQ(Card(0)->CardIfc()->InitInfo.State == qcif_cis_Active, row.first == qcif_cis_Updated_Active);
    }
}

// A close handled before the main window is complete still ends the panel:
// start-up does not take back the exit that has begun (it would otherwise
// run on, and every later close would find the exit begun and do nothing).
TEST_F(MainWindow, ACloseWhileTheMainWindowIsMadeEndsThePanel) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    auto* main = Create<TfrmClosedAtStartMain>();
    EXPECT_TRUE(main->bInExit);
    EXPECT_TRUE(ExitFlag);
}

TEST_F(MainWindow, TheFirmwareLoopUploadsEachCardOnceAndReportsTheCardsStillWithoutFirmware) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(test::CardWithRevision(0x0B)), STATUS_SUCCESS);
    auto* main = Create<TfrmRefusedUploadMain>();
    sim::ScriptMessageBoxes({IDYES, IDOK});
    main->CheckStates();
    EXPECT_EQ(main->Uploads, 1);
    EXPECT_FALSE(main->bInExit);
    const std::vector<sim::MessageBoxShown> boxes = sim::MessageBoxesShown();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NE(boxes[0].text.find("Do you want to load the necessary firmware"), std::string::npos);
    EXPECT_EQ(boxes[1].text, "The firmware of \"Nixora K4\" could not be updated.");
    EXPECT_EQ(boxes[1].caption, "Nixora K4 Manager Error");
}

TEST_F(MainWindow, ASetupSavedAndLoadedAgainGivesTheSameSettingsAndLoadingNeverWritesTheFile) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    Create();
    TfrmRoot* wnd = main_->OpenWindow(Card(0), TfrmStates::ClassInfo(), false);
    ASSERT_TRUE(wnd);
    auto* states = static_cast<TfrmTestStates*>(wnd);
    states->Value = 5;
    // An old file with a section the panel does not write.
    std::ofstream(m.machine.CDrive() / "setup.kvx", std::ios::binary) << "[Other]\r\nX=1\r\n";
    ThroughWindowMenu("Save Setup ...", "C:\\setup.kvx");
    const std::string saved = HostFile("setup.kvx");
    EXPECT_EQ(saved, "[Nixora K4 Setup\\States0]\r\nValue=5\r\n\r\n");

    states->Value = 0;
    ASSERT_TRUE(SetFileAttributesW(u"C:\\setup.kvx", FILE_ATTRIBUTE_READONLY));
    sim::ScriptMessageBoxes({});
    ThroughWindowMenu("Load Setup ...", "C:\\setup.kvx");
    EXPECT_EQ(states->Value, 5);
    EXPECT_EQ(HostFile("setup.kvx"), saved);
    EXPECT_TRUE(sim::MessageBoxesShown().empty()) << sim::MessageBoxesShown()[0].text;
    SetFileAttributesW(u"C:\\setup.kvx", 0);
}

TEST_F(MainWindow, ASetupsHotKeysReplaceTheRegisteredOnesAndSavingLeavesThemOut) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    StoreStatusHotKey('T', "MOD_CTRL");
    std::ofstream(m.machine.CDrive() / "keys.kvx", std::ios::binary)
        << "[Nixora K4 Setup\\Status]\r\nKEY=85\r\nMOD_01=MOD_ALT\r\n";
    Create();
    bool hot = false;
    sim::PressKey('T', MOD_CONTROL, &hot);
    EXPECT_TRUE(hot);
    main_->LoadSetup("C:\\keys.kvx");
    sim::PressKey('T', MOD_CONTROL, &hot);
    EXPECT_FALSE(hot);
    sim::PressKey('U', MOD_ALT, &hot);
    EXPECT_TRUE(hot);
    Application->ProcessMessages();
    main_->SaveSetup("C:\\saved.kvx");
    EXPECT_EQ(HostFile("saved.kvx").find("Status]"), std::string::npos) << HostFile("saved.kvx");
}

TEST_F(MainWindow, TheLoadSetupMessageLoadsOnlyAFileThePanelQueuedItself) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    std::ofstream(m.machine.CDrive() / "queued.kvx", std::ios::binary) << "[Nixora K4 Setup\\States0]\r\nValue=7\r\n";
    Create();
    TfrmTestStates* states = nullptr;
    {
        // A pointer to a file name in the panel's own address space, as any
        // program can post it.
        const std::u16string name = u"C:\\queued.kvx";
        PostMessageW(main_->MainWnd(), WM_PANEL_LOAD_SETUP, 0, reinterpret_cast<LPARAM>(name.c_str()));
        Application->ProcessMessages();
        EXPECT_EQ(States(Card(0)), nullptr);
    }
    main_->PostLoadSetup("C:\\queued.kvx");
    PumpUntil([&] { return (states = States(Card(0))) && states->Reads > 0; });
    EXPECT_EQ(states->Value, 7);
}

TEST_F(MainWindow, TheStoredWindowListReopensItsWindowsAndIsWrittenAgainAtExit) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    sim::RegSetString(kGeneral, "bReOpenWindows", "1");
    sim::RegSetString(kGeneral + "\\OpenWindows", "Status#1", " 1 ");
    sim::RegSetString(kGeneral + "\\OpenWindows", "Status#0", "0");
    sim::RegSetString(kGeneral + "\\OpenWindows", "Status#9", "1");  // no such card
    Create();
    TfrmTestStates* reopened = States(CardNumbered(1));
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->Visible());
    EXPECT_EQ(main_->CardWindows().size(), 1u);
    main_->ExitClick();
    EXPECT_TRUE(main_->CardWindows().empty());
    EXPECT_EQ(sim::RegValueNames(kGeneral + "\\OpenWindows"), std::vector<std::string>{"Status#1"});
    EXPECT_EQ(sim::RegGetString(kGeneral + "\\OpenWindows", "Status#1"), "1");
}

TEST_F(MainWindow, AStoredHotKeyOpensAndClosesTheFirstCardsStatesWindow) {
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    StoreStatusHotKey('T', "MOD_CTRL");
    Create();
    bool hot = false;
    sim::PressKey('T', MOD_CONTROL, &hot);
    ASSERT_TRUE(hot);
    PumpUntil([&] { return States(Card(0)) && States(Card(0))->Visible(); });
    sim::PressKey('T', MOD_CONTROL, &hot);
    PumpUntil([&] { return States(Card(0)) == nullptr; });
}

}  // namespace
