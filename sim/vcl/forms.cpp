// Forms: top-level windows of the desktop with their band, state,
// position, closing, modal showing and release.
#include "vcl/forms.h"

#include "vcl/format.h"

const TTypeInfo* TTypeOf<TFormStyle>::Get() {
    static const TTypeInfo& type = EnumType("TFormStyle", {"fsNormal", "fsMDIChild", "fsMDIForm", "fsStayOnTop"});
    return &type;
}
const TTypeInfo* TTypeOf<TWindowState>::Get() {
    static const TTypeInfo& type = EnumType("TWindowState", {"wsNormal", "wsMinimized", "wsMaximized"});
    return &type;
}
const TTypeInfo* TTypeOf<TPosition>::Get() {
    static const TTypeInfo& type = EnumType("TPosition", {"poDesigned", "poDefault", "poDefaultPosOnly",
                                                          "poDefaultSizeOnly", "poScreenCenter", "poMainFormCenter"});
    return &type;
}

TClass TCustomForm::ClassInfo() {
    // The properties go through their setters, so setting one by name also updates a live window.
    // Position is a plain field and takes effect when the form is next shown.
    static const TTypeInfo& info =
        TClassDecl<TCustomForm>("TCustomForm", TWinControl::ClassInfo())
            .Property<String, const String&>("Caption", mvPublished, &TCustomForm::Caption, &TCustomForm::SetCaption)
            .Property<int32_t, int32_t>("ClientWidth", mvPublished, &TCustomForm::ClientWidth,
                                        &TCustomForm::SetClientWidth)
            .Property<int32_t, int32_t>("ClientHeight", mvPublished, &TCustomForm::ClientHeight,
                                        &TCustomForm::SetClientHeight)
            .Property("FormStyle", mvPublished, &TCustomForm::FormStyle, &TCustomForm::SetFormStyle)
            .Property("WindowState", mvPublished, &TCustomForm::WindowState, &TCustomForm::SetWindowState)
            .Field("Position", mvPublished, &TCustomForm::Position)
            .Build();
    return &info;
}

TClass TForm::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TForm>("TForm", TCustomForm::ClassInfo()).Build();
    return &info;
}

TClass TFrame::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TFrame>("TFrame", TWinControl::ClassInfo()).Build();
    return &info;
}

// The size is written straight to the fields, as there is no window yet. Application must already
// exist, since the form registers with it here.
TCustomForm::TCustomForm(TComponent* owner) : TWinControl(owner), application_(Application) {
    visible_ = false;
    width_ = 320;
    height_ = 240;
    application_->FormCreated(this);
}

TCustomForm::~TCustomForm() {
    destroying_ = true;
    // The owned components go first, while the form's own members still exist and the application
    // still knows the form.
    DestroyComponents();
    if (application_) application_->FormDestroyed(this);
}

void TCustomForm::BeforeDestruction() {
    destroying_ = true;
    if (OnDestroy) OnDestroy(this);
}

void TCustomForm::DoCreate() {
    if (OnCreate) OnCreate(this);
}

// Both styles are assigned, not added to, so whatever the caller put in them is lost. The
// stay-on-top style is applied here for a new window and by SetFormStyle for an existing one.
void TCustomForm::CreateParams(DWORD& style, DWORD& ex_style) {
    style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_CLIPCHILDREN;
    ex_style = WS_EX_APPWINDOW;
    if (form_style_ == fsStayOnTop) ex_style |= WS_EX_TOPMOST;
}

void TCustomForm::CreateHandle() {
    // A form's window stays hidden until the form is shown.
    const bool visible = visible_;
    // The flag is lowered only while the base class creates the window and then restored, so the
    // wish to be visible is not lost.
    visible_ = false;
    TWinControl::CreateHandle();
    visible_ = visible;
}

void TCustomForm::SetFormStyle(TFormStyle value) {
    form_style_ = value;
    if (handle_)
        SetWindowPos(handle_, value == fsStayOnTop ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void TCustomForm::SetWindowState(TWindowState value) {
    window_state_ = value;
    // While the form is hidden the state is only recorded, and SetVisible applies it when the form
    // is shown.
    if (handle_ && visible_)
        ShowWindow(handle_, value == wsMinimized ? SW_MINIMIZE : value == wsMaximized ? SW_SHOWMAXIMIZED : SW_RESTORE);
}

void TCustomForm::ApplyPosition() {
    // A form 320 wide on a screen 1920 wide gets Left (1920 - 320) / 2 = 800. Centring on the main
    // form falls back to the screen while there is none, and the main form itself stays where it
    // is.
    if (Position == poScreenCenter || (Position == poMainFormCenter && !Application->MainForm()))
        SetBounds((Screen->Width() - width_) / 2, (Screen->Height() - height_) / 2, width_, height_);
    else if (Position == poMainFormCenter && Application->MainForm() != this) {
        const TCustomForm* main = Application->MainForm();
        SetBounds(main->Left() + (main->Width() - width_) / 2, main->Top() + (main->Height() - height_) / 2, width_,
                  height_);
    }
}

void TCustomForm::SetVisible(bool value) {
    // A request to show goes on even when the flag is already set, if the window is missing or not
    // really on screen. A repeated request to hide ends here.
    if (value == visible_ && (!value || (handle_ && IsWindowVisible(handle_)))) return;
    visible_ = value;
    if (value) {
        // Called for its effect: the window has to exist before it is placed and shown. Placing
        // comes before ShowWindow so that the form does not appear in its old place first.
        Handle();
        ApplyPosition();
        ShowWindow(handle_, window_state_ == wsMinimized   ? SW_SHOWMINIMIZED
                            : window_state_ == wsMaximized ? SW_SHOWMAXIMIZED
                                                           : SW_SHOW);
        if (OnShow) OnShow(this);
    } else if (handle_) {
        ShowWindow(handle_, SW_HIDE);
        if (OnHide) OnHide(this);
    }
}

void TCustomForm::Show() {
    SetVisible(true);
    BringToFront();
}

void TCustomForm::BringToFront() {
    if (!handle_) return;
    SetWindowPos(handle_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(handle_);
    SetActiveWindow(handle_);
}

bool TCustomForm::Active() const { return active_; }

bool TCustomForm::CloseQuery() {
    bool can_close = true;
    if (OnCloseQuery) OnCloseQuery(this, can_close);
    return can_close;
}

void TCustomForm::Close() {
    // Only the result is set. The loop in ShowModal sees it and runs CloseQuery and OnClose
    // itself, so the handlers are not asked twice.
    if (modal_) {  // the modal loop asks the questions
        ModalResult = mrCancel;
        return;
    }
    if (!CloseQuery()) return;
    const bool main = application_->MainForm() == this;
    // This is only the default action: OnClose receives it by reference and may change it, and
    // caNone keeps the form open.
    TCloseAction action = main ? caFree : caHide;
    if (OnClose) OnClose(this, action);
    if (action == caNone) return;
    // For the main form any action other than caNone ends the application, caHide and caMinimize
    // included.
    if (main) {  // closing the main form ends the application
        application_->Terminate();
        return;
    }
    switch (action) {
    case caHide: Hide(); break;
    case caMinimize: SetWindowState(wsMinimized); break;
    case caFree: Release(); break;
    default: break;
    }
}

TModalResult TCustomForm::ShowModal() {
    if (visible_ || !enabled_ || modal_) throw EInvalidOperation("Cannot make a visible window modal");
    // Only windows that were enabled are disabled and remembered. A nested modal form therefore
    // does not re-enable, on its way out, what an outer one had disabled.
    std::vector<HWND> disabled;
    for (int i = 0; i < Screen->FormCount(); ++i) {
        TCustomForm* form = Screen->Forms(i);
        if (form != this && form->HandleAllocated() && IsWindowEnabled(form->handle_)) {
            EnableWindow(form->handle_, FALSE);
            disabled.push_back(form->handle_);
        }
    }
    // Both are set before Show, so a Close called from OnShow already counts as modal and its
    // result is not wiped.
    modal_ = true;
    ModalResult = mrNone;
    Show();
    TApplication* application = application_;
    for (;;) {
        application->HandleMessage();
        // Termination ends the loop without CloseQuery or OnClose, so no handler can hold it up.
        if (application->Terminated()) {
            ModalResult = mrCancel;
            break;
        }
        if (ModalResult == mrNone) continue;
        // A result is only a request to close. If CloseQuery refuses or OnClose answers caNone,
        // the result is cleared and the loop goes on.
        TCloseAction action = CloseQuery() ? caHide : caNone;
        if (action != caNone && OnClose) OnClose(this, action);
        if (action != caNone) break;
        ModalResult = mrNone;
    }
    modal_ = false;
    // The other windows are enabled before this one is hidden. Otherwise Windows would find none
    // of them fit to activate and could bring another program forward. A window destroyed in the
    // meantime is skipped.
    for (HWND hwnd : disabled)
        if (IsWindow(hwnd)) EnableWindow(hwnd, TRUE);
    Hide();
    return ModalResult;
}

// Posting lets the handler that is now running finish before the form is deleted. Handle() gives
// the message a window to go to.
void TCustomForm::Release() { PostMessageW(Handle(), CM_RELEASE, 0, 0); }

LRESULT TCustomForm::WndProc(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    // The message stops here, because the default handling would destroy the window whatever Close
    // decided.
    case WM_CLOSE: Close(); return 0;
    // Free deletes the form, so nothing after it may touch a member or call the base class.
    case CM_RELEASE: Free(); return 0;
    case WM_ACTIVATE: {
        // Deactivated in favour of no window, or of one of another process.
        const auto other = reinterpret_cast<HWND>(lparam);
        DWORD process = 0;
        if (other) GetWindowThreadProcessId(other, &process);
        active_ = LOWORD(wparam) != WA_INACTIVE;
        if (!application_) break;
        if (active_) {
            // The application hears of its own activation before that of the form. It is told of a
            // deactivation only when the focus leaves the process, not when it moves between two
            // of its forms.
            application_->Activated(true);
            application_->FormActivated(this);
        } else if (!other || process != GetCurrentProcessId()) {
            application_->Activated(false);
        }
        break;
    }
    default: break;
    }
    return TWinControl::WndProc(message, wparam, lparam);
}
