// The common open and save dialogs: shown on the desktop until the person
// answers (a path, which the dialog's flags may refuse) or cancels.
#include <filesystem>

#include "commdlg.h"
#include "control/file_dialogs.h"
#include "desktop.h"
#include "modules.h"
#include "nt/process.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

// Runs the open and save dialogs as a blocking call that is answered from outside. Run checks the
// structure, publishes a record and its box under the desktop lock, then sits in a modal loop
// until the box is closed. AnswerFileDialog and CancelFileDialog find the newest open record, set
// the answer and the closed flag under the same lock, and wake the queue of the thread that shows
// it. Run then unpublishes the dialog and writes the path, its offsets and the title back into the
// caller's structure.
Desktop& D() { return TheDesktop(); }

// Reset at the start of each dialog, so after a FALSE return zero means the dialog was cancelled
// and any other value names the failure.
thread_local DWORD t_extended_error = 0;

struct DialogRecord {
    std::shared_ptr<OpenBox> box;
    FileDialogShown shown;
};

std::vector<DialogRecord>& Dialogs() {  // guarded by the desktop lock
    // Never deleted, so the list stays usable while other statics are destroyed at exit.
    static auto* dialogs = new std::vector<DialogRecord>;
    return *dialogs;
}

std::string Text(LPCWSTR text) { return text ? Utf16ToUtf8(text) : ""; }

// "A|*.a|B|*.b" arrives as "A\0*.a\0B\0*.b\0\0".
std::vector<std::pair<std::string, std::string>> Filters(LPCWSTR filter) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!filter) return pairs;
    // An empty name is the closing null. "A\0*.a\0\0" gives the pair (A, *.a): each step skips a
    // text and its terminator.
    while (*filter) {
        std::u16string name(filter);
        filter += name.size() + 1;
        std::u16string pattern(filter);
        filter += pattern.size() + 1;
        pairs.emplace_back(Utf16ToUtf8(name), Utf16ToUtf8(pattern));
        // An empty pattern means the list ended after a name; going on would read past the closing
        // null.
        if (pattern.empty()) break;
    }
    return pairs;
}

BOOL Run(LPOPENFILENAMEW ofn, bool save) {
    CallingProcess(save ? "GetSaveFileNameW" : "GetOpenFileNameW");
    t_extended_error = 0;
    if (!ofn || (ofn->lStructSize != sizeof(OPENFILENAMEW) && ofn->lStructSize != OPENFILENAME_SIZE_VERSION_400W)) {
        t_extended_error = CDERR_STRUCTSIZE;
        return FALSE;
    }
    // TODO: multiple selection and hook procedures when a program uses them.
    if (!ofn->lpstrFile || ofn->nMaxFile == 0 || (ofn->Flags & (OFN_ALLOWMULTISELECT | OFN_ENABLEHOOK))) {
        t_extended_error = CDERR_INITIALIZATION;
        return FALSE;
    }
    FileDialogShown shown;
    shown.save = save;
    shown.title = ofn->lpstrTitle ? Text(ofn->lpstrTitle) : (save ? "Save As" : "Open");
    shown.filters = Filters(ofn->lpstrFilter);
    shown.filter_index = ofn->nFilterIndex;
    shown.initial_dir = Text(ofn->lpstrInitialDir);
    shown.initial_file = Text(ofn->lpstrFile);
    shown.default_ext = Text(ofn->lpstrDefExt);
    shown.flags = ofn->Flags;
    const HWND window = CreateSystemWindow(Utf8ToUtf16(shown.title), ofn->hwndOwner);
    auto box = std::make_shared<OpenBox>(window, CurrentQueue()->thread_id);
    shown.window = window;
    {
        // The guard covers only this block: the answering side needs the lock to close the box
        // while the modal loop runs.
        std::lock_guard guard(D().lock);
        Dialogs().push_back(DialogRecord{box, shown});
        D().boxes.push_back(box);
        Changed(D());
    }
    RunModalLoop([&] { return box->closed; });
    std::string path;
    bool chosen;
    {
        std::lock_guard guard(D().lock);
        // A closed record stays listed until this point, which is why the searches skip closed
        // boxes.
        std::erase_if(Dialogs(), [&](const DialogRecord& r) { return r.box == box; });
        std::erase(D().boxes, box);
        RemoveWindowLocked(D(), window);
        chosen = box->closed && box->answer == IDOK;
        path = box->path;
    }
    if (!chosen) return FALSE;
    if (!shown.default_ext.empty()) {
        // The search for a dot starts at the file name: "C:\a.b\file" has none from index 7 on, so
        // the extension "txt" makes it "C:\a.b\file.txt".
        const size_t name_at = path.find_last_of('\\') + 1;
        if (path.find('.', name_at) == std::string::npos) path += "." + shown.default_ext;
    }
    const std::u16string wide = Utf8ToUtf16(path);
    // The terminator counts: "C:\a.txt" has 8 units and needs an nMaxFile of at least 9. On
    // failure the first WORD of the buffer receives the needed size.
    if (wide.size() + 1 > ofn->nMaxFile) {
        t_extended_error = FNERR_BUFFERTOOSMALL;
        if (ofn->nMaxFile >= 2) *reinterpret_cast<WORD*>(ofn->lpstrFile) = WORD(wide.size() + 1);
        return FALSE;
    }
    std::copy(wide.begin(), wide.end(), ofn->lpstrFile);
    ofn->lpstrFile[wide.size()] = 0;
    const size_t name_at = wide.find_last_of(u'\\') + 1;
    const size_t dot = wide.find(u'.', name_at) == std::u16string::npos ? std::u16string::npos : wide.rfind(u'.');
    // For "C:\a\b.txt" the offsets are 5 and 7. Without a dot in the name, the extension offset
    // points at the terminator.
    ofn->nFileOffset = WORD(name_at);
    ofn->nFileExtension = WORD(dot == std::u16string::npos ? wide.size() : dot + 1);
    if (ofn->lpstrFileTitle && ofn->nMaxFileTitle) {
        const std::u16string title = wide.substr(name_at);
        const size_t count = std::min<size_t>(title.size(), ofn->nMaxFileTitle - 1);
        std::copy_n(title.begin(), count, ofn->lpstrFileTitle);
        ofn->lpstrFileTitle[count] = 0;
    }
    return TRUE;
}

// The newest dialog still waiting for an answer.
std::optional<DialogRecord*> NewestLocked() {
    // The pointer returned leads into the vector, so it holds only while the caller keeps the
    // desktop lock.
    for (auto it = Dialogs().rbegin(); it != Dialogs().rend(); ++it)
        if (!it->box->closed) return &*it;
    return std::nullopt;
}

}  // namespace
}  // namespace sim::win32

namespace sim {

std::vector<FileDialogShown> OpenFileDialogs() {
    std::lock_guard guard(win32::TheDesktop().lock);
    std::vector<FileDialogShown> list;
    for (auto& record : win32::Dialogs())
        if (!record.box->closed) list.push_back(record.shown);
    return list;
}

bool AnswerFileDialog(const std::string& path, std::string* refusal) {
    auto& desktop = win32::TheDesktop();
    std::shared_ptr<win32::ThreadQueue> queue;
    {
        std::lock_guard guard(desktop.lock);
        auto newest = win32::NewestLocked();
        auto fail = [&](const char* why) {
            if (refusal) *refusal = why;
            return false;
        };
        if (!newest) return fail("no file dialog is open");
        const auto& shown = (*newest)->shown;
        // A refusal returns before the box is touched, so the dialog stays open for another
        // answer.
        if (path.size() < 3 || (path[0] != 'C' && path[0] != 'c') || path[1] != ':' || path[2] != '\\')
            return fail("not a full path of the C: drive");
        const std::filesystem::path host = win32::HostPathOf(path);
        // The overloads taking an error_code report failure without throwing; a query that fails
        // counts as not found.
        std::error_code error;
        if ((shown.flags & OFN_FILEMUSTEXIST) && !std::filesystem::is_regular_file(host, error))
            return fail("the file does not exist");
        if ((shown.flags & (OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST)) &&
            !std::filesystem::is_directory(host.parent_path(), error))
            return fail("the folder does not exist");
        auto& box = (*newest)->box;
        box->path = path;
        box->answer = IDOK;
        box->closed = true;
        // Null when the thread has no queue. Otherwise the shared pointer keeps the queue alive
        // for the wake after the lock is released.
        queue = win32::QueueOfThread(desktop, box->thread_id);
        if (queue) ++queue->signal;
        win32::Changed(desktop);
    }
    if (queue) win32::WakeQueue(*queue);
    return true;
}

bool CancelFileDialog() {
    auto& desktop = win32::TheDesktop();
    std::shared_ptr<win32::ThreadQueue> queue;
    {
        std::lock_guard guard(desktop.lock);
        auto newest = win32::NewestLocked();
        if (!newest) return false;
        auto& box = (*newest)->box;
        box->answer = IDCANCEL;
        box->closed = true;
        queue = win32::QueueOfThread(desktop, box->thread_id);
        if (queue) ++queue->signal;
        win32::Changed(desktop);
    }
    if (queue) win32::WakeQueue(*queue);
    return true;
}

}  // namespace sim

using namespace sim::win32;

extern "C" {

BOOL WINAPI GetOpenFileNameW(LPOPENFILENAMEW lpofn) { return Run(lpofn, false); }

BOOL WINAPI GetSaveFileNameW(LPOPENFILENAMEW lpofn) { return Run(lpofn, true); }

DWORD WINAPI CommDlgExtendedError(void) { return t_extended_error; }

}  // extern "C"
