// The application and the screen of each simulated process: the message
// loop of the thread, the forms, the main form and the active one.
#include <map>
#include <memory>
#include <mutex>

#include "control/process.h"
#include "nt/process.h"
#include "vcl/forms.h"
#include "windows.h"

namespace {

std::mutex& ApplicationsLock() {
    static std::mutex lock;
    return lock;
}
std::map<ULONG, std::unique_ptr<TApplication>>& Applications() {
    static std::map<ULONG, std::unique_ptr<TApplication>> applications;
    return applications;
}

// An ending process takes its application and the forms it owns with it,
// freed as the process's own (their windows, of threads that are ending,
// are the desktop's to remove).
void ProcessEnds(PEPROCESS process) {
    std::unique_ptr<TApplication> ending;
    {
        std::lock_guard guard(ApplicationsLock());
        auto it = Applications().find(process->Id);
        if (it == Applications().end()) return;
        ending = std::move(it->second);
        Applications().erase(it);
    }
    sim::ProcessScope scope(process);
    ending.reset();
}

[[maybe_unused]] const bool kEndHookAdded = sim::nt::AddProcessEndHook(ProcessEnds);

}  // namespace

const TApplicationRef Application;
const TScreenRef Screen;

TApplication* TApplicationRef::operator->() const {
    const ULONG process = GetCurrentProcessId();
    std::lock_guard guard(ApplicationsLock());
    auto& application = Applications()[process];
    if (!application) application = std::make_unique<TApplication>();
    return application.get();
}

TScreen* TScreenRef::operator->() const {
    static TScreen screen;  // it asks the calling process's application
    return &screen;
}

TClass TApplication::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TApplication>("TApplication", TComponent::ClassInfo()).Build();
    return &info;
}

TClass TScreen::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TScreen>("TScreen", TComponent::ClassInfo()).Build();
    return &info;
}

TApplication::TApplication() : TComponent(nullptr) {}

TApplication::~TApplication() {
    // The forms it owns go first, while it can still be told; the others
    // outlive it without it.
    DestroyComponents();
    for (TCustomForm* form : forms_) form->application_ = nullptr;
}

void TApplication::FormCreated(TCustomForm* form) { forms_.push_back(form); }

void TApplication::FormDestroyed(TCustomForm* form) {
    std::erase(forms_, form);
    if (main_form_ == form) main_form_ = nullptr;
    if (active_form_ == form) active_form_ = nullptr;
}

void TApplication::FormActivated(TCustomForm* form) {
    if (form == active_form_) return;
    TCustomForm* previous = active_form_;
    active_form_ = form;
    if (previous && previous->OnDeactivate) previous->OnDeactivate(previous);
    if (form->OnActivate) form->OnActivate(form);
}

void TApplication::Created(TCustomForm* form) {
    if (!main_form_) main_form_ = form;
    form->Handle();
    form->DoCreate();
}

void TApplication::Activated(bool active) {
    if (active == active_) return;
    active_ = active;
    const TNotifyEvent& handler = active ? OnActivate : OnDeactivate;
    if (handler) handler(this);
}

bool TApplication::ProcessMessage(MSG& msg) {
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
    if (msg.message == WM_QUIT) {
        terminated_ = true;
        return true;
    }
    bool handled = false;
    if (OnMessage) OnMessage(msg, handled);
    if (!handled) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return true;
}

void TApplication::ProcessMessages() {
    MSG msg;
    while (ProcessMessage(msg)) {}
}

void TApplication::HandleMessage() {
    MSG msg;
    if (ProcessMessage(msg)) return;
    bool done = true;
    if (OnIdle) OnIdle(this, done);
    if (done) WaitMessage();
}

void TApplication::Run() {
    if (main_form_ && ShowMainForm) main_form_->Show();
    while (!terminated_) HandleMessage();
}

void TApplication::Terminate() { PostQuitMessage(0); }

TCustomForm* TApplication::ActiveForm() const { return active_form_; }

int TScreen::FormCount() const { return int(Application->forms_.size()); }

TCustomForm* TScreen::Forms(int index) const {
    const auto& forms = Application->forms_;
    if (index < 0 || index >= int(forms.size())) return nullptr;
    return forms[size_t(index)];
}

TCustomForm* TScreen::ActiveForm() const { return Application->ActiveForm(); }
