// Message boxes, answered by the script a test or the machine set. A box
// that no script answers is cancelled, and says so on stderr: a program
// that asks a question nobody expected shows up in the test's output.
#include "control/message_boxes.h"

#include <cstdio>
#include <deque>
#include <mutex>

#include "user_mode.h"

namespace sim {
namespace {

std::mutex g_lock;
std::deque<int> g_script;
std::vector<MessageBoxShown> g_shown;

}  // namespace

void ScriptMessageBoxes(std::vector<int> answers) {
    std::lock_guard guard(g_lock);
    g_script.assign(answers.begin(), answers.end());
    g_shown.clear();
}

std::vector<MessageBoxShown> MessageBoxesShown() {
    std::lock_guard guard(g_lock);
    return g_shown;
}

size_t UnansweredMessageBoxes() {
    std::lock_guard guard(g_lock);
    return g_script.size();
}

}  // namespace sim

extern "C" {

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    (void)hWnd;
    sim::win32::CallingProcess("MessageBoxA");
    sim::MessageBoxShown shown{lpText ? lpText : "", lpCaption ? lpCaption : "Error", uType, IDCANCEL, false};
    {
        std::lock_guard guard(sim::g_lock);
        if (!sim::g_script.empty()) {
            shown.answer = sim::g_script.front();
            shown.scripted = true;
            sim::g_script.pop_front();
        }
        sim::g_shown.push_back(shown);
    }
    if (!shown.scripted)
        std::fprintf(stderr, "MessageBox without a scripted answer, cancelled: [%s] %s\n", shown.caption.c_str(),
                     shown.text.c_str());
    return shown.answer;
}

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    const std::string text = lpText ? sim::win32::Utf16ToUtf8(lpText) : "";
    const std::string caption = lpCaption ? sim::win32::Utf16ToUtf8(lpCaption) : "Error";
    return MessageBoxA(hWnd, text.c_str(), caption.c_str(), uType);
}

}  // extern "C"
