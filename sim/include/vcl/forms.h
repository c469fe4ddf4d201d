#pragma once
// Forms and the application (Delphi's Forms): a form is a top-level window
// of the desktop, hidden until shown, with its caption, band (stay on top),
// state, position, closing with its questions, modal showing with a
// message loop of its own, and release; a frame is a windowed control that
// groups controls; the application runs the message loop of its thread,
// knows its forms and its main form; the screen knows the active form.
//
// Application and Screen are the calling process's own (each simulated
// process has its own, made when first used and freed when it ends).
#include <cstdint>
#include <functional>
#include <vector>

#include "vcl/controls.h"
#include "vcl/dialogs.h"

// The library exports what it declares here.
#pragma GCC visibility push(default)

enum TFormStyle : uint8_t { fsNormal, fsMDIChild, fsMDIForm, fsStayOnTop };
enum TWindowState : uint8_t { wsNormal, wsMinimized, wsMaximized };
enum TPosition : uint8_t {
    poDesigned,
    poDefault,
    poDefaultPosOnly,
    poDefaultSizeOnly,
    poScreenCenter,
    poMainFormCenter
};
enum TCloseAction : uint8_t { caNone, caHide, caFree, caMinimize };
template <>
struct TTypeOf<TFormStyle> {
    static const TTypeInfo* Get();
};
template <>
struct TTypeOf<TWindowState> {
    static const TTypeInfo* Get();
};
template <>
struct TTypeOf<TPosition> {
    static const TTypeInfo* Get();
};

using TCloseEvent = std::function<void(TObject* sender, TCloseAction& action)>;
using TCloseQueryEvent = std::function<void(TObject* sender, bool& can_close)>;

// The message a form posts itself to be freed (Release).
constexpr UINT CM_RELEASE = 0xB021;

class TApplication;

class TCustomForm : public TWinControl {
    VCL_CLASS(TCustomForm, TWinControl)
    explicit TCustomForm(TComponent* owner);
    ~TCustomForm() override;
    // Runs OnDestroy while the whole form is still there.
    void BeforeDestruction() override;

    TFormStyle FormStyle() const { return form_style_; }
    // fsStayOnTop puts the window in the desktop's topmost band.
    void SetFormStyle(TFormStyle value);
    TWindowState WindowState() const { return window_state_; }
    void SetWindowState(TWindowState value);
    TPosition Position = poDesigned;

    // Shown and brought to the front (the foreground window).
    void Show();
    void BringToFront();
    // Asks OnCloseQuery, then OnClose with caHide (the main form: caFree,
    // which ends the application); a modal form sets ModalResult mrCancel.
    void Close();
    virtual bool CloseQuery();
    // Shows the form with every other form of the application disabled,
    // and runs the message loop until ModalResult is set (then asks to
    // close: caNone goes on), the form is closed, or the application ends.
    TModalResult ShowModal();
    TModalResult ModalResult = mrNone;
    bool Modal() const { return modal_; }
    // Frees the form once its messages so far have been handled.
    void Release();
    // The form is the active window (its WM_ACTIVATE said so last).
    bool Active() const;

    TNotifyEvent OnCreate;
    TNotifyEvent OnDestroy;
    TNotifyEvent OnShow;
    TNotifyEvent OnHide;
    TCloseEvent OnClose;
    TCloseQueryEvent OnCloseQuery;
    // When the form becomes the application's active form, and when
    // another form of the application takes that from it (not when the
    // activation goes to another process: the application's events tell).
    TNotifyEvent OnActivate;
    TNotifyEvent OnDeactivate;
    // Runs OnCreate (the application does, after making the form).
    virtual void DoCreate();

    void SetVisible(bool value) override;

protected:
    void CreateParams(DWORD& style, DWORD& ex_style) override;
    void CreateHandle() override;
    LRESULT WndProc(UINT message, WPARAM wparam, LPARAM lparam) override;

private:
    void ApplyPosition();
    // The application of the process that made the form (the form may be
    // freed as that process ends, from a thread of none).
    TApplication* application_;
    friend class TApplication;
    TFormStyle form_style_ = fsNormal;
    TWindowState window_state_ = wsNormal;
    bool modal_ = false;
    bool destroying_ = false;
    bool active_ = false;
};

class TForm : public TCustomForm {
    VCL_CLASS(TForm, TCustomForm)
    using TCustomForm::TCustomForm;
};

// A group of controls placed on a form or another control.
class TFrame : public TWinControl {
    VCL_CLASS(TFrame, TWinControl)
    using TWinControl::TWinControl;
};

class TApplication : public TComponent {
    VCL_CLASS(TApplication, TComponent)
    TApplication();
    ~TApplication() override;

    String Title;
    bool ShowHint = true;
    bool ShowMainForm = true;
    HICON Icon = nullptr;
    void Initialize() {}
    // Makes a form owned by the application (the first one is the main
    // form) and runs its OnCreate.
    template <class F>
    void CreateForm(F*& reference) {
        reference = new F(this);
        Created(reference);
    }
    TCustomForm* MainForm() const { return main_form_; }
    // Shows the main form and runs the message loop until Terminate.
    void Run();
    // Handles the messages waiting for the thread, then returns.
    void ProcessMessages();
    // Handles one message, or runs the idle handler and waits for one.
    void HandleMessage();
    // Ends the message loop (posts WM_QUIT).
    void Terminate();
    bool Terminated() const { return terminated_; }
    TCustomForm* ActiveForm() const;

    // Every retrieved message first; setting `handled` keeps it from the
    // window.
    std::function<void(MSG& msg, bool& handled)> OnMessage;
    std::function<void(TObject* sender, bool& done)> OnIdle;
    // When a form of the application becomes active after none was, and
    // when the active window goes to another process or to none (a form's
    // WM_ACTIVATE).
    TNotifyEvent OnActivate;
    TNotifyEvent OnDeactivate;
    bool Active() const { return active_; }

    // Inside the library: the forms of the process; activation changes.
    void FormCreated(TCustomForm* form);
    void FormDestroyed(TCustomForm* form);
    void Activated(bool active);
    void FormActivated(TCustomForm* form);

private:
    void Created(TCustomForm* form);
    bool ProcessMessage(MSG& msg);
    TCustomForm* main_form_ = nullptr;
    bool terminated_ = false;
    bool active_ = false;
    TCustomForm* active_form_ = nullptr;
    friend class TScreen;
    std::vector<TCustomForm*> forms_;
};

class TScreen : public TComponent {
    VCL_CLASS(TScreen, TComponent)
    TScreen() : TComponent(nullptr) {}
    int FormCount() const;
    TCustomForm* Forms(int index) const;
    // The application's active form: the form of the process activated
    // last and still there (it stays while another process is active).
    TCustomForm* ActiveForm() const;
    int32_t Width() const { return 1920; }
    int32_t Height() const { return 1080; }
};

// The calling process's application and screen.
struct TApplicationRef {
    TApplication* operator->() const;
    operator TApplication*() const { return operator->(); }
};
struct TScreenRef {
    TScreen* operator->() const;
    operator TScreen*() const { return operator->(); }
};
extern const TApplicationRef Application;
extern const TScreenRef Screen;

#pragma GCC visibility pop
