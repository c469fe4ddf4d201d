// Message boxes: a desktop window while open, answered by the script a
// test or the machine set, or, when boxes are held, by the person. A box
// that nobody answers is cancelled, and says so on stderr: a program that
// asks a question nobody expected shows up in the test's output.
#include "control/message_boxes.h"

#include <cstdio>
#include <deque>
#include <mutex>

#include "desktop.h"
#include "nt/process.h"
#include "user_mode.h"

namespace sim {
namespace {

// Guarded by the desktop lock.
std::deque<int> g_script;
// Finished boxes in the order they ended, including those nobody answered. Setting a new script
// clears the list.
std::vector<MessageBoxShown> g_shown;
// Matters only once the script has run out; scripted answers come first.
bool g_hold = false;
struct Open {
    std::shared_ptr<win32::OpenBox> box;
    MessageBoxShown shown;
};
// Oldest first, which is the order AnswerMessageBox serves them in.
std::vector<Open> g_open;

std::mutex& Lock() { return win32::TheDesktop().lock; }

}  // namespace

void ScriptMessageBoxes(std::vector<int> answers) {
    std::lock_guard guard(Lock());
    // Answers left over from an earlier script are dropped, not added to.
    g_script.assign(answers.begin(), answers.end());
    g_shown.clear();
}

std::vector<MessageBoxShown> MessageBoxesShown() {
    std::lock_guard guard(Lock());
    return g_shown;
}

size_t UnansweredMessageBoxes() {
    std::lock_guard guard(Lock());
    return g_script.size();
}

void HoldMessageBoxes(bool hold) {
    std::lock_guard guard(Lock());
    g_hold = hold;
}

std::vector<MessageBoxShown> OpenMessageBoxes() {
    std::lock_guard guard(Lock());
    std::vector<MessageBoxShown> list;
    // A box stays listed until its own thread has left the modal loop, so one just answered can
    // still appear for a moment.
    for (auto& open : g_open) list.push_back(open.shown);
    return list;
}

bool AnswerMessageBox(int answer) {
    std::shared_ptr<win32::ThreadQueue> queue;
    {
        std::lock_guard guard(Lock());
        auto& desktop = win32::TheDesktop();
        // Boxes already answered but not yet removed are skipped, so two quick answers reach two
        // different boxes.
        auto it = std::find_if(g_open.begin(), g_open.end(), [](const Open& o) { return !o.box->closed; });
        if (it == g_open.end()) return false;
        it->box->answer = answer;
        it->box->closed = true;
        queue = win32::QueueOfThread(desktop, it->box->thread_id);
        if (queue) ++queue->signal;
        win32::Changed(desktop);
    }
    // The thread is woken outside the lock, which it needs to collect its answer.
    if (queue) win32::WakeQueue(*queue);
    return true;
}

}  // namespace sim

extern "C" {

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    sim::win32::CallingProcess("MessageBoxA");
    auto& desktop = sim::win32::TheDesktop();
    // IDCANCEL is the answer that stands when there is neither a script nor a hold.
    sim::MessageBoxShown shown{lpText ? lpText : "", lpCaption ? lpCaption : "Error", uType, IDCANCEL, false};
    shown.window = sim::win32::CreateSystemWindow(sim::win32::Utf8ToUtf16(shown.caption), hWnd);
    shown.owner = hWnd;
    bool hold = false;
    std::shared_ptr<sim::win32::OpenBox> box;
    {
        std::lock_guard guard(desktop.lock);
        if (!sim::g_script.empty()) {
            shown.answer = sim::g_script.front();
            shown.scripted = true;
            sim::g_script.pop_front();
        } else if (sim::g_hold) {
            hold = true;
            // 0 marks a box still waiting in the copy that OpenMessageBoxes hands out.
            shown.answer = 0;
            box = std::make_shared<sim::win32::OpenBox>(shown.window, sim::win32::CurrentQueue()->thread_id);
            desktop.boxes.push_back(box);
            sim::g_open.push_back(sim::Open{box, shown});
        }
        sim::win32::Changed(desktop);
    }
    if (hold) {
        // Runs without the lock, otherwise nobody could answer the box.
        sim::win32::RunModalLoop([&] { return box->closed; });
        std::lock_guard guard(desktop.lock);
        // The loop can end with the box still open; that counts as a cancel.
        shown.answer = box->closed ? box->answer : IDCANCEL;
        std::erase_if(sim::g_open, [&](const sim::Open& o) { return o.box == box; });
        std::erase(desktop.boxes, box);
    }
    {
        std::lock_guard guard(desktop.lock);
        // All three ways through come here, so the window is removed and the box recorded however
        // it was answered.
        sim::win32::RemoveWindowLocked(desktop, shown.window);
        shown.window = nullptr;
        sim::g_shown.push_back(shown);
        sim::win32::Changed(desktop);
    }
    // A held box is left out even when it ended as cancelled.
    if (!shown.scripted && !hold)
        std::fprintf(stderr, "MessageBox without a scripted answer, cancelled: [%s] %s\n", shown.caption.c_str(),
                     shown.text.c_str());
    return shown.answer;
}

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    // The converted strings are locals that live until MessageBoxA returns, which keeps the
    // pointers passed below valid.
    const std::string text = lpText ? sim::win32::Utf16ToUtf8(lpText) : "";
    const std::string caption = lpCaption ? sim::win32::Utf16ToUtf8(lpCaption) : "Error";
    return MessageBoxA(hWnd, text.c_str(), caption.c_str(), uType);
}

}  // extern "C"
