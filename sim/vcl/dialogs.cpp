// Message dialogs over the desktop's message box, and the open and save
// dialogs over the desktop's common dialogs (vcl/dialogs.h).
#include "vcl/dialogs.h"

#include <algorithm>

#include "commdlg.h"
#include "windows.h"
#include "win32/user_mode.h"

namespace {

// MessageDlg takes the first row whose set covers the request, so a smaller set must stand before
// any larger one that contains it.
struct BoxRow {
    UINT type;
    TMsgDlgButtons buttons;
};

// The message boxes' button sets, smallest first.
const BoxRow kBoxes[] = {
    {MB_OK, {mbOK}},
    {MB_OKCANCEL, {mbOK, mbCancel}},
    {MB_YESNO, {mbYes, mbNo}},
    {MB_RETRYCANCEL, {mbRetry, mbCancel}},
    {MB_YESNOCANCEL, {mbYes, mbNo, mbCancel}},
    {MB_ABORTRETRYIGNORE, {mbAbort, mbRetry, mbIgnore}},
};

// The table below is indexed directly by the dialog type, so its rows must stay in the order of
// that enum, with the row for mtCustom last.
struct KindRow {
    const char* caption;
    UINT icon;
};
const KindRow kKinds[] = {
    {"Warning", MB_ICONWARNING},
    {"Error", MB_ICONERROR},
    {"Information", MB_ICONINFORMATION},
    {"Confirm", MB_ICONQUESTION},
    {"", 0},
};

}  // namespace

TModalResult MessageDlg(const String& message, TMsgDlgType type, TMsgDlgButtons buttons, int32_t help_context) {
    (void)help_context;  // no help here
    UINT box = MB_OK;
    // A row fits when taking its buttons away from the request leaves nothing. {mbYes, mbCancel}
    // leaves a button over in the first four rows and fits MB_YESNOCANCEL, so the box also shows
    // No. An empty request fits the first row, and a mix that no row covers keeps MB_OK.
    for (const auto& row : kBoxes)
        if ((buttons - row.buttons).Empty()) {
            box = row.type;
            break;
        }
    // A type past the end of the table uses the mtCustom row, with no caption and no icon.
    const KindRow& kind = kKinds[type <= mtCustom ? type : mtCustom];
    const std::u16string text = sim::win32::Utf8ToUtf16(message);
    const std::u16string caption = sim::win32::Utf8ToUtf16(kind.caption);
    // The message box's IDOK to IDNO are the dialog's mrOk to mrNo.
    return TModalResult(MessageBoxW(nullptr, text.c_str(), caption.c_str(), box | kind.icon));
}

// --- open and save dialogs -------------------------------------------------------

TClass TOpenDialog::ClassInfo() {
    // The static is built on the first call, after the parent's class info that it is linked to,
    // and its address then stays the same for the life of the program.
    static const TTypeInfo& info = TClassDecl<TOpenDialog>("TOpenDialog", TComponent::ClassInfo()).Build();
    return &info;
}

TClass TSaveDialog::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TSaveDialog>("TSaveDialog", TOpenDialog::ClassInfo()).Build();
    return &info;
}

bool TOpenDialog::Execute() { return Run(false); }

bool TSaveDialog::Execute() { return Run(true); }

namespace {
constexpr size_t kMaxPath = 260;
}  // namespace

bool TOpenDialog::Run(bool save) {
    // "a|b|c|d" is "a\0b\0c\0d\0\0" for the dialog.
    std::u16string filter = sim::win32::Utf8ToUtf16(Filter);
    for (auto& c : filter)
        if (c == u'|') c = u'\0';
    // Two terminators close the list even when Filter has no trailing bar: "a|b" ends up as a,
    // zero, b, zero, zero.
    filter.append(2, u'\0');
    const std::u16string title = sim::win32::Utf8ToUtf16(Title);
    const std::u16string initial_dir = sim::win32::Utf8ToUtf16(InitialDir);
    std::u16string default_ext = sim::win32::Utf8ToUtf16(DefaultExt);
    // The dialog expects the extension without its period, so ".txt" is passed as "txt".
    if (!default_ext.empty() && default_ext[0] == u'.') default_ext.erase(0, 1);
    // One buffer carries the suggested name in and the chosen name out, so it has its full size
    // from the start.
    std::u16string file(kMaxPath, u'\0');
    const std::u16string initial = sim::win32::Utf8ToUtf16(FileName);
    // At most 259 units are overwritten by as many others, so the buffer keeps its length of 260
    // and its last unit stays zero.
    file.replace(0, std::min(initial.size(), size_t(kMaxPath - 1)), initial.substr(0, kMaxPath - 1));

    struct Flag {
        TOpenOption option;
        DWORD flag;
    };
    static constexpr Flag kFlags[] = {
        {ofReadOnly, OFN_READONLY},
        {ofOverwritePrompt, OFN_OVERWRITEPROMPT},
        {ofHideReadOnly, OFN_HIDEREADONLY},
        {ofNoChangeDir, OFN_NOCHANGEDIR},
        {ofAllowMultiSelect, OFN_ALLOWMULTISELECT},
        {ofPathMustExist, OFN_PATHMUSTEXIST},
        {ofFileMustExist, OFN_FILEMUSTEXIST},
        {ofCreatePrompt, OFN_CREATEPROMPT},
        {ofNoReadOnlyReturn, OFN_NOREADONLYRETURN},
        {ofEnableSizing, OFN_ENABLESIZING},
    };
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = GetActiveWindow();
    dialog.lpstrFilter = Filter.empty() ? nullptr : filter.c_str();
    dialog.nFilterIndex = DWORD(FilterIndex);
    // The structure holds bare pointers into the local strings, which must therefore stay alive
    // and unchanged until the dialog returns.
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = DWORD(file.size());
    dialog.lpstrInitialDir = initial_dir.empty() ? nullptr : initial_dir.c_str();
    dialog.lpstrTitle = title.empty() ? nullptr : title.c_str();
    dialog.lpstrDefExt = default_ext.empty() ? nullptr : default_ext.c_str();
    dialog.Flags = OFN_EXPLORER;
    for (const auto& f : kFlags)
        if (Options.Contains(f.option)) dialog.Flags |= f.flag;
    const BOOL chosen = save ? GetSaveFileNameW(&dialog) : GetOpenFileNameW(&dialog);
    // When the user cancels or the call fails, FileName and FilterIndex keep their old values.
    if (!chosen) return false;
    FileName = sim::win32::Utf16ToUtf8(file.c_str());
    FilterIndex = int32_t(dialog.nFilterIndex);
    return true;
}
