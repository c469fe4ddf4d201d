// Message dialogs over the desktop's message box (vcl/dialogs.h).
#include "vcl/dialogs.h"

#include "windows.h"
#include "win32/user_mode.h"

namespace {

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
    for (const auto& row : kBoxes)
        if ((buttons - row.buttons).Empty()) {
            box = row.type;
            break;
        }
    const KindRow& kind = kKinds[type <= mtCustom ? type : mtCustom];
    const std::u16string text = sim::win32::Utf8ToUtf16(message);
    const std::u16string caption = sim::win32::Utf8ToUtf16(kind.caption);
    // The message box's IDOK to IDNO are the dialog's mrOk to mrNo.
    return TModalResult(MessageBoxW(nullptr, text.c_str(), caption.c_str(), box | kind.icon));
}
