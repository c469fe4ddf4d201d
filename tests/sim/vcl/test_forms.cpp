// The library's windowed controls on the desktop: forms and their child
// windows, clicks, modal forms, popup menus, file dialogs, rendering and the
// topmost band, driven as the person at the desktop drives them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "control/desktop.h"
#include "control/file_dialogs.h"
#include "control/input.h"
#include "control/popup_menus.h"
#include "control/render.h"
#include "vcl/comctrls.h"
#include "vcl/dialogs.h"
#include "vcl/extctrls.h"
#include "vcl/forms.h"
#include "vcl/menus.h"
#include "vcl/stdctrls.h"
#include "vcl_fixture.h"

// Its controls are owned by the form, which frees them, and also have it as parent, which places
// them in it. The tests depend on the positions, the captions and the white ground, so a change
// here can move a click or spoil a pixel count.
class TfrmTest : public TForm {
    VCL_CLASS(TfrmTest, TForm)
    explicit TfrmTest(TComponent* owner) : TForm(owner) {
        SetCaption("Test window");
        SetBounds(200, 100, 300, 200);
        SetColor(clWhite);
        // Creation order matters: later windows lie above earlier ones, so a listing from the top
        // gives button, check box, panel.
        panel = new TPanel(this);
        panel->SetName("pnlTop");
        panel->SetBounds(0, 0, 300, 40);
        panel->SetParent(this);
        check = new TCheckBox(this);
        check->SetName("chkOption");
        check->SetCaption("Option");
        check->SetBounds(10, 50, 100, 20);
        check->SetParent(this);
        button = new TButton(this);
        button->SetCaption("OK");
        // A click on the button hands this value to the form, which ends ShowModal with it.
        button->ModalResult = mrOk;
        button->SetBounds(200, 150, 80, 30);
        button->SetParent(this);
        // A label is painted by its parent and has no window of its own, so it is absent from the
        // list of child windows.
        label = new TLabel(this);
        label->Font.SetColor(clBlack);
        label->Font.SetHeight(-20);
        label->SetCaption("MMMMMM");
        label->SetLeft(10);
        label->SetTop(90);
        label->SetParent(this);
    }
    TPanel* panel;
    TCheckBox* check;
    TButton* button;
    TLabel* label;
};

// The static is built on the first call and shared by later ones, so the class has a single
// address to compare. The tests look for the form's window under the same name.
TClass TfrmTest::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TfrmTest>("TfrmTest", TForm::ClassInfo()).Build();
    return &info;
}

namespace {

// A component that says when it is freed.
class TWatched : public TComponent {
public:
    TWatched(TComponent* owner, bool* freed) : TComponent(owner), freed_(freed) {}
    ~TWatched() override { *freed_ = true; }

private:
    // Points at a local of the test, so the component has to be freed before that test returns.
    bool* freed_;
};

// Posted to the thread without a window. lParam carries a heap-allocated task, which the receiving
// side deletes.
constexpr UINT kRunClosure = WM_APP + 0x77;

// The process's UI thread: the application's message loop, which also runs
// what the test hands it (inside modal loops and menus too).
class UiThread {
public:
    explicit UiThread(PEPROCESS process) {
        // The thread holds this promise by reference. That works because the constructor stays in
        // ready.get() until the value is set.
        std::promise<DWORD> id;
        auto ready = id.get_future();
        thread_ = std::thread([this, process, &id] {
            // Entered before anything else, so that the Application and the message queue used
            // below are those of this process.
            sim::ProcessScope scope(process);
            Application->OnMessage = [](MSG& msg, bool& handled) {
                // Messages for windows and other thread messages are left to the normal dispatch.
                if (msg.hwnd || msg.message != kRunClosure) return;
                // An exception thrown by the work is stored in the task's future, so it does not
                // break the message loop and the delete below still runs.
                auto* task = reinterpret_cast<std::packaged_task<void()>*>(msg.lParam);
                (*task)();
                delete task;
                handled = true;
            };
            MSG msg;
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue is there before anyone posts
            id.set_value(GetCurrentThreadId());
            while (!stop_) Application->HandleMessage();
        });
        thread_id_ = ready.get();
    }
    // The flag is set by a posted closure, which also wakes a thread waiting in HandleMessage. The
    // flag is tested only in the outer loop, so a form still modal or a menu still open would keep
    // join waiting.
    ~UiThread() {
        Run([this] { stop_ = true; });
        thread_.join();
    }
    // Returns at once, which lets a test act as the person while the work sits in a modal loop.
    // The task belongs to the posted message from here on, so the future has to be taken before
    // posting.
    std::future<void> RunAsync(std::function<void()> work) {
        auto* task = new std::packaged_task<void()>(std::move(work));
        auto done = task->get_future();
        PostThreadMessageW(thread_id_, kRunClosure, 0, reinterpret_cast<LPARAM>(task));
        return done;
    }
    // Waits for the work to finish, so closures may refer to the caller's locals, and rethrows
    // what the work threw. Called on the UI thread itself it would wait for a message that this
    // thread can no longer fetch.
    void Run(std::function<void()> work) { RunAsync(std::move(work)).get(); }
    DWORD id() const { return thread_id_; }

private:
    std::thread thread_;
    DWORD thread_id_ = 0;
    // Read and written on the UI thread alone, so a plain bool is enough.
    bool stop_ = false;
};

class Forms : public vcltest::UserProcess {
protected:
    // The base class comes first because it provides the process that the UI thread enters.
    void SetUp() override {
        UserProcess::SetUp();
        ui_ = std::make_unique<UiThread>(process_);
    }
    // The form is freed on the thread that made it, then that thread ends, and the base class
    // cleans up last. A test whose form is already gone must set form_ to null, or it would be
    // freed twice here.
    void TearDown() override {
        ui_->Run([this] {
            if (form_) form_->Free();
            form_ = nullptr;
        });
        ui_.reset();
        UserProcess::TearDown();
    }
    void MakeForm() {
        ui_->Run([this] {
            form_ = new TfrmTest(nullptr);
            form_->Show();
        });
    }
    // Gives the first match from the top. Without a match it records a failure and returns an
    // empty entry, so the caller carries on with a zero rectangle.
    sim::WindowShown Child(const std::string& class_name) {
        for (const auto& child : sim::ChildWindows(form_->Handle()))
            if (child.class_name == class_name) return child;
        ADD_FAILURE() << "no child " << class_name;
        return {};
    }
    static POINT Centre(const RECT& rect) { return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2}; }

    std::unique_ptr<UiThread> ui_;
    TfrmTest* form_ = nullptr;
    PEPROCESS other_ = nullptr;
};

TEST_F(Forms, AFormAndItsChildrenAreDesktopWindowsUntilItIsFreed) {
    bool owned_freed = false;
    MakeForm();
    // Owned by the form, so the flag shows that freeing the form also frees what it owns.
    ui_->Run([&] { new TWatched(form_, &owned_freed); });
    sim::WindowShown shown{};
    ASSERT_TRUE(sim::FindDesktopWindow("Test window", &shown, "TfrmTest"));
    EXPECT_TRUE(shown.visible);
    EXPECT_EQ(shown.rect.left, 200);
    EXPECT_EQ(shown.rect.right - shown.rect.left, 300);
    std::vector<std::string> classes;
    for (const auto& child : sim::ChildWindows(shown.hwnd)) classes.push_back(child.class_name);
    EXPECT_EQ(classes, (std::vector<std::string>{"TButton", "TCheckBox", "TPanel"}));  // the top first
    EXPECT_EQ(Child("TCheckBox").caption, "Option");
    EXPECT_EQ(HWND(FindWindowW(u"TfrmTest", nullptr)), shown.hwnd);

    ui_->Run([&] { form_->check->SetCaption("Changed"); });
    EXPECT_EQ(Child("TCheckBox").caption, "Changed");
    ui_->Run([&] { form_->Hide(); });
    // A hidden form keeps its window: the desktop still finds it, only no longer visible.
    ASSERT_TRUE(sim::FindDesktopWindow("Test window", &shown));
    EXPECT_FALSE(shown.visible);

    bool destroyed = false;
    ui_->Run([&] {
        // The handler reads a member of the derived form, so it has to run while that object still
        // exists.
        form_->OnDestroy = [&](TObject*) { destroyed = form_->check != nullptr; };
        form_->Free();
        form_ = nullptr;
    });
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(owned_freed);
    EXPECT_FALSE(sim::FindDesktopWindow("Test window", &shown));
    EXPECT_EQ(FindWindowW(u"TfrmTest", nullptr), nullptr);
}

TEST_F(Forms, TheClickedCheckBoxTurnsOverAndItsButtonEndsTheModalForm) {
    std::future<TModalResult> modal;
    std::promise<TModalResult> result;
    modal = result.get_future();
    int clicks = 0;
    ui_->Run([&] { form_ = new TfrmTest(nullptr); });
    ui_->Run([&] { form_->check->OnClick = [&](TObject*) { ++clicks; }; });
    // ShowModal holds the UI thread in a loop of its own until the form closes. Closures given to
    // Run meanwhile are handled inside that loop, which is how the check box can be read below.
    auto done = ui_->RunAsync([&] { result.set_value(form_->ShowModal()); });
    sim::WaitForDesktop([&] {
        sim::WindowShown shown{};
        return sim::FindDesktopWindow("Test window", &shown) && shown.visible;
    });
    // The window can be visible before its first messages are handled, so the click waits until
    // the thread is idle.
    sim::WaitUntilIdle(ui_->id());
    ASSERT_NE(sim::ClickAt(Centre(Child("TCheckBox").rect)), nullptr);
    sim::WaitUntilIdle(ui_->id());
    bool checked = false;
    ui_->Run([&] { checked = form_->check->Checked(); });
    EXPECT_TRUE(checked);
    EXPECT_EQ(clicks, 1);
    // Waiting zero seconds only asks for the state: a timeout means ShowModal has not returned.
    EXPECT_EQ(modal.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // still modal

    ASSERT_NE(sim::ClickAt(Centre(Child("TButton").rect)), nullptr);
    EXPECT_EQ(modal.get(), mrOk);
    // The result arrives before the closure has ended, so this waits for the rest of it.
    done.get();
    sim::WindowShown shown{};
    ASSERT_TRUE(sim::FindDesktopWindow("Test window", &shown));
    EXPECT_FALSE(shown.visible);  // hidden, not freed
}

TEST_F(Forms, ThePersonsChoiceInAPopupMenuRunsItsItem) {
    std::string clicked;
    TPopupMenu* menu = nullptr;
    ui_->Run([&] {
        menu = new TPopupMenu(nullptr);
        // Items are owned by the menu and go with it. The handler keeps the caption as a pointer,
        // which holds because the callers pass string literals.
        auto add = [&](TMenuItem* parent, const char* caption, bool visible = true) {
            auto* item = new TMenuItem(menu);
            item->Caption = caption;
            item->Visible = visible;
            item->OnClick = [&clicked, caption](TObject*) { clicked = caption; };
            parent->Add(item);
            return item;
        };
        add(menu->Items(), "&Open");
        add(menu->Items(), "Hidden", false);
        // A caption of a single hyphen makes a separator.
        add(menu->Items(), "-");
        TMenuItem* sub = add(menu->Items(), "More");
        add(sub, "Deeper")->Checked = true;
    });
    // Popup returns only after the menu has closed, so it runs asynchronously while the test makes
    // the choice.
    auto done = ui_->RunAsync([&] { menu->Popup(100, 100); });
    sim::WaitForDesktop([] { return sim::OpenPopupMenu().open; });
    const auto shown = sim::OpenPopupMenu();
    // Of the four items added at the top level, Open, the separator and More remain.
    ASSERT_EQ(shown.items.size(), 3u);  // the hidden one is not there
    EXPECT_EQ(shown.items[0].text, "&Open");
    EXPECT_TRUE(shown.items[1].separator);
    ASSERT_TRUE(shown.items[2].has_submenu);
    EXPECT_TRUE(shown.items[2].submenu.at(0).checked);
    ASSERT_TRUE(sim::ChooseMenuItem({"More", "Deeper"}));
    // Waiting here makes sure the handler has run before its text is read.
    done.get();
    EXPECT_EQ(clicked, "Deeper");
    // Created without an owner, so the test has to free it.
    ui_->Run([&] { menu->Free(); });
}

TEST_F(Forms, TheOpenAndSaveDialogsTakeThePersonsAnswer) {
    WriteHostFile("setup.k4s", "x");
    struct Case {
        const char* label;
        bool save;
        bool cancel;
    } cases[] = {{"open", false, false}, {"save", true, false}, {"cancelled", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        bool chosen = false;
        String file;
        // Execute blocks the UI thread until the dialog is answered, and the answer comes from the
        // test thread below.
        auto done = ui_->RunAsync([&] {
            std::unique_ptr<TOpenDialog> dialog(c.save ? new TSaveDialog(nullptr) : new TOpenDialog(nullptr));
            dialog->Title = "Setup file";
            dialog->Filter = "Setups (*.k4s)|*.k4s|All files|*.*";
            dialog->DefaultExt = "k4s";
            dialog->Options = {ofPathMustExist, ofFileMustExist, ofOverwritePrompt};
            // A file to be saved need not exist yet, so the save cases drop ofFileMustExist.
            if (c.save) dialog->Options = {ofPathMustExist, ofOverwritePrompt};
            chosen = dialog->Execute();
            file = dialog->FileName;
        });
        sim::WaitForDesktop([] { return !sim::OpenFileDialogs().empty(); });
        const auto dialog = sim::OpenFileDialogs().back();
        EXPECT_EQ(dialog.save, c.save);
        EXPECT_EQ(dialog.title, "Setup file");
        // The filter's four parts, split at the bars, form two pairs of a label and a pattern.
        ASSERT_EQ(dialog.filters.size(), 2u);
        EXPECT_EQ(dialog.filters[0].second, "*.k4s");
        EXPECT_EQ(dialog.default_ext, "k4s");
        if (c.cancel)
            ASSERT_TRUE(sim::CancelFileDialog());
        else
            ASSERT_TRUE(sim::AnswerFileDialog(WindowsPath(c.save ? "new" : "setup.k4s")));
        // The UI thread writes chosen and file, so they may be read only after this.
        done.get();
        EXPECT_EQ(chosen, !c.cancel);
        if (!c.cancel) {
            // The save answer was "new" without an extension, and DefaultExt completes it to
            // new.k4s.
            EXPECT_EQ(file, WindowsPath(c.save ? "new.k4s" : "setup.k4s"));
        }
    }
}

TEST_F(Forms, ProcessMessagesHandlesWhatIsWaitingAndReturns) {
    int handled = 0;
    ui_->Run([&] {
        form_ = new TfrmTest(nullptr);
        form_->OnCloseQuery = [&](TObject*, bool& can_close) {
            ++handled;
            // Refusing keeps the form alive, so each of the three messages finds a form to ask and
            // the count reaches 3.
            can_close = false;
        };
        // Posted messages stay in the queue while this closure runs; nothing handles them before
        // ProcessMessages.
        for (int i = 0; i < 3; ++i) PostMessageW(form_->Handle(), WM_CLOSE, 0, 0);
        Application->ProcessMessages();
    });
    EXPECT_EQ(handled, 3);
}

TEST_F(Forms, ARenderedFormShowsItsLabelsText) {
    MakeForm();
    const auto png = HostPath("form.png");
    ASSERT_TRUE(sim::RenderWindowToPng(form_->Handle(), png.string()));
    ASSERT_TRUE(std::filesystem::exists(png));
    TBitmap picture;
    // The host path and the Windows path name the same file, written on one side and read on the
    // other.
    picture.LoadFromPNG(WindowsPath("form.png"));
    EXPECT_EQ(picture.Width(), 300);
    EXPECT_EQ(picture.Height(), 200);
    int32_t label_left = 0, label_top = 0, label_width = 0, label_height = 0;
    // The label takes its size from its text, so its rectangle is read back, on the UI thread, and
    // not assumed.
    ui_->Run([&] {
        label_left = form_->label->Left();
        label_top = form_->label->Top();
        label_width = form_->label->Width();
        label_height = form_->label->Height();
    });
    // Without this check a label of no size would leave the loops below with nothing to scan.
    ASSERT_GT(label_width, 20);
    EXPECT_EQ(picture.Canvas().Pixel(5, 190), clWhite);  // the form's ground
    // The scan stays within the label's rectangle, where the ground is white, so any other colour
    // comes from the text.
    int dark = 0;
    for (int32_t y = label_top; y < label_top + label_height; ++y)
        for (int32_t x = label_left; x < label_left + label_width; ++x)
            if (picture.Canvas().Pixel(x, y) != clWhite) ++dark;
    EXPECT_GT(dark, 20);  // the text's strokes
}

TEST_F(Forms, StayOnTopPutsTheFormInTheTopmostBandAndBack) {
    MakeForm();
    // Asks the desktop by caption and not the form's own property, so it sees what the style
    // change did to the window.
    auto topmost = [] {
        sim::WindowShown shown{};
        return sim::FindDesktopWindow("Test window", &shown) && shown.topmost;
    };
    EXPECT_FALSE(topmost());
    ui_->Run([&] { form_->SetFormStyle(fsStayOnTop); });
    EXPECT_TRUE(topmost());
    ui_->Run([&] { form_->SetFormStyle(fsNormal); });
    EXPECT_FALSE(topmost());
}

TEST_F(Forms, ClosingAsksTheFormAndDoesWhatItsCloseHandlerSays) {
    bool owned_freed = false;
    // Written by the test thread while the handler reads it on the UI thread, hence atomic.
    std::atomic<bool> may_close = false;
    MakeForm();
    ui_->Run([&] {
        new TWatched(form_, &owned_freed);
        // Asked first; OnClose runs only when this allows closing, so the first message leaves the
        // form untouched.
        form_->OnCloseQuery = [&](TObject*, bool& can_close) { can_close = may_close; };
        form_->OnClose = [](TObject*, TCloseAction& action) { action = caFree; };
    });
    PEPROCESS other = sim::CreateProcess("other.exe");
    // Kept because the form will free itself, after which form_ can no longer be asked for its
    // handle.
    const HWND hwnd = form_->Handle();
    ASSERT_TRUE(sim::PostFromProcess(other, hwnd, WM_CLOSE, 0, 0));
    sim::WaitUntilIdle(ui_->id());
    EXPECT_TRUE(IsWindowVisible(hwnd));  // refused
    may_close = true;
    ASSERT_TRUE(sim::PostFromProcess(other, hwnd, WM_CLOSE, 0, 0));
    sim::WaitForDesktop([&] { return !IsWindow(hwnd); });  // released: freed after its messages
    EXPECT_TRUE(owned_freed);
    // The close action has already freed the form, so TearDown must not do it again.
    form_ = nullptr;
    sim::EndProcess(other);
}

TEST_F(Forms, ClosingTheMainFormEndsTheApplicationsRun) {
    TfrmTest* main = nullptr;
    std::string active;
    auto run = ui_->RunAsync([&] {
        Application->Title = "Test";
        // The first form created this way becomes the main form, and Run shows it.
        Application->CreateForm(main);
        Application->Run();
    });
    sim::WaitForDesktop([] { return IsWindowVisible(FindWindowW(u"TfrmTest", u"Test window")); });
    // Runs inside the loop of Application->Run, which still occupies the first closure.
    ui_->Run([&] { active = Screen->ActiveForm() ? Screen->ActiveForm()->ClassName() : ""; });
    EXPECT_EQ(active, "TfrmTest");
    PEPROCESS other = sim::CreateProcess("other.exe");
    ASSERT_TRUE(sim::PostFromProcess(other, FindWindowW(u"TfrmTest", nullptr), WM_CLOSE, 0, 0));
    // Returns only when Run has ended, which the posted close brings about.
    run.get();
    bool terminated = false;
    ui_->Run([&] {
        terminated = Application->Terminated();
        // Closing the main form ended Run but did not free the form.
        main->Free();
    });
    EXPECT_TRUE(terminated);
    EXPECT_EQ(FindWindowW(u"TfrmTest", nullptr), nullptr);
    sim::EndProcess(other);
}

// The forms' events follow the active form within the application, the
// application's follow the activation leaving for and coming back from
// another process, and Screen.ActiveForm stays while another process is active.
TEST_F(Forms, TheApplicationIsDeactivatedOnlyTowardsAnotherProcess) {
    // Appended to, cleared and compared on the UI thread alone, so it needs no lock.
    std::string events;
    TForm* second = nullptr;
    ui_->Run([&] {
        Application->OnActivate = [&](TObject*) { events += "app+ "; };
        Application->OnDeactivate = [&](TObject*) { events += "app- "; };
        form_ = new TfrmTest(nullptr);
        // Owned by the first form and therefore freed with it.
        second = new TForm(form_);
        second->SetBounds(700, 100, 200, 200);
        for (auto [form, name] : {std::pair<TCustomForm*, std::string>{form_, "main"}, {second, "second"}}) {
            form->OnActivate = [&events, name](TObject*) { events += name + "+ "; };
            form->OnDeactivate = [&events, name](TObject*) { events += name + "- "; };
        }
    });
    // A window of another process to lose the activation to.
    other_ = sim::CreateProcess("other.exe");
    HWND foreign = nullptr;
    {
        // Within this block the test thread acts for the other process, so the window made here is
        // foreign to the forms.
        sim::ProcessScope scope(other_);
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.lpszClassName = u"Foreign";
        RegisterClassW(&window_class);
        foreign =
            CreateWindowExW(0, u"Foreign", u"Foreign", WS_POPUP, 1000, 600, 10, 10, nullptr, nullptr, nullptr, nullptr);
    }
    auto main = [&]() -> TCustomForm* { return form_; };
    auto other = [&]() -> TCustomForm* { return second; };
    struct Step {
        const char* label;
        std::function<void()> act;
        const char* events;
        std::function<TCustomForm*()> active_form;
        bool main_active, second_active;
    } steps[] = {
        {"the main form shown", [&] { ui_->Run([&] { form_->Show(); }); }, "app+ main+ ", main, true, false},
        {"a second form shown", [&] { ui_->Run([&] { second->Show(); }); }, "main- second+ ", other, false, true},
        {"another process's window to the front", [&] { SetForegroundWindow(foreign); }, "app- ", other, false, false},
        {"the person clicks the main form",
         [&] {
             // Lies within the main form's bounds, 200 to 500 across and 100 to 300 down, and
             // clear of the second form, which starts at x 700.
             sim::ClickAt(POINT{260, 160});
         },
         "app+ second- main+ ", main, true, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        ui_->Run([&] { events.clear(); });
        // Called on the test thread, because some of the actions use Run themselves and would
        // otherwise wait on their own thread.
        step.act();
        sim::WaitUntilIdle(ui_->id());
        ui_->Run([&] {
            EXPECT_EQ(events, step.events);
            EXPECT_EQ(Screen->ActiveForm(), step.active_form());
            EXPECT_EQ(form_->Active(), step.main_active);
            EXPECT_EQ(second->Active(), step.second_active);
        });
    }
    sim::EndProcess(other_);
}

TEST_F(Forms, TheApplicationsFormsGoWithTheirProcess) {
    bool owned_freed = false;
    ui_->Run([&] {
        // Kept in a local and not in form_, so that TearDown does not free a form that went with
        // its process.
        TfrmTest* main = nullptr;
        Application->CreateForm(main);
        main->Show();
        new TWatched(main, &owned_freed);
    });
    ASSERT_NE(FindWindowW(u"TfrmTest", nullptr), nullptr);
    // The UI thread has to leave the process before the process ends, and so does the test's own
    // scope.
    ui_.reset();
    scope_.reset();
    sim::EndProcess(process_);
    process_ = sim::CreateProcess("vcltest.exe");  // for the fixture's end
    scope_ = std::make_unique<sim::ProcessScope>(process_);
    // TearDown calls Run on this thread, so the new process needs one too.
    ui_ = std::make_unique<UiThread>(process_);
    EXPECT_TRUE(owned_freed);
    EXPECT_EQ(FindWindowW(u"TfrmTest", nullptr), nullptr);
}

TEST_F(Forms, KeysTypeIntoTheFocusedEditAndTurnTheCheckBoxOver) {
    TEdit* edit = nullptr;
    String changes;
    MakeForm();
    ui_->Run([&] {
        edit = new TEdit(form_);
        edit->SetBounds(120, 50, 100, 21);
        edit->SetParent(form_);
        // Records the text after every change, so the steps can be checked and not just the
        // result.
        edit->OnChange = [&](TObject*) { changes += "|" + edit->Text(); };
    });
    sim::WindowShown shown{};
    for (const auto& child : sim::ChildWindows(form_->Handle()))
        if (child.class_name == "TEdit") shown = child;
    ASSERT_NE(sim::ClickAt(Centre(shown.rect)), nullptr);
    sim::WaitUntilIdle(ui_->id());
    // Without Shift the letters come out small. Backspace removes the b, so the text goes through
    // a, ab, a and ac.
    for (uint32_t key : {uint32_t('A'), uint32_t('B'), uint32_t(VK_BACK), uint32_t('C')}) sim::PressKey(key);
    sim::WaitUntilIdle(ui_->id());
    String text;
    ui_->Run([&] { text = edit->Text(); });
    EXPECT_EQ(text, "ac");
    EXPECT_EQ(changes, "|a|ab|a|ac");
    EXPECT_EQ(Child("TEdit").caption, "ac");

    bool checked = false;
    // Focus is set on the form's own thread; the space key then goes to the check box and turns it
    // over.
    ui_->Run([&] { form_->check->SetFocus(); });
    sim::PressKey(VK_SPACE);
    sim::WaitUntilIdle(ui_->id());
    ui_->Run([&] { checked = form_->check->Checked(); });
    EXPECT_TRUE(checked);
}

TEST_F(Forms, AClickOnAPagesCaptionShowsThatPage) {
    TPageControl* pages = nullptr;
    TTabSheet* sheets[2] = {};
    int changes = 0;
    MakeForm();
    ui_->Run([&] {
        pages = new TPageControl(form_);
        pages->SetBounds(0, 0, 300, 200);
        pages->SetParent(form_);
        for (auto*& sheet : sheets) {
            sheet = new TTabSheet(form_);
            sheet->SetCaption(sheet == sheets[0] ? "First" : "Second");
            sheet->SetPageControl(pages);
        }
        // Set after the pages are in place, so the count covers the click and not the building.
        pages->OnChange = [&](TObject*) { ++changes; };
    });
    int32_t index = -1;
    ui_->Run([&] { index = pages->ActivePageIndex(); });
    EXPECT_EQ(index, 0);
    RECT rect{};
    GetWindowRect(pages->Handle(), &rect);
    TBitmap measure(1, 1);
    // Measured from the first caption's text width, so the click passes the first tab and lands on
    // the second.
    const int32_t second_tab = measure.Canvas().TextWidth("First") + 12 + 10;
    ASSERT_NE(sim::ClickAt({rect.left + second_tab, rect.top + 5}), nullptr);
    sim::WaitUntilIdle(ui_->id());
    // Both start opposite to what is expected, so a closure that did not set them would fail the
    // test.
    bool first_shown = true, second_shown = false;
    ui_->Run([&] {
        index = pages->ActivePageIndex();
        first_shown = IsWindowVisible(sheets[0]->Handle());
        second_shown = IsWindowVisible(sheets[1]->Handle());
    });
    EXPECT_EQ(index, 1);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(first_shown);
    EXPECT_TRUE(second_shown);
    ui_->Run([&] {
        pages->SetActivePageIndex(5);  // outside the pages: none shown
        index = pages->ActivePageIndex();
        // Freed on its own while no page is active; the page control and the owning form must both
        // forget it before they are freed in TearDown.
        sheets[1]->Free();
    });
    EXPECT_EQ(index, -1);
}

}  // namespace
