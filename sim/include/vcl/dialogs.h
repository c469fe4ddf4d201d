#pragma once
// Dialogs (Delphi's Dialogs): message dialogs (a text, a symbol and
// buttons; the answer is the button chosen), and the open and save dialogs
// of the desktop.
//
// MessageDlg shows a message box of the desktop, which the person answers
// as any box (sim/control/message_boxes.h): its caption is the kind's
// ("Error", "Warning", "Information", "Confirm"), its buttons the smallest
// set of a message box that holds the ones asked for (Abort and Ignore come
// with Retry, which answers mrRetry).
#include <cstdint>

#include "vcl/classes.h"
#include "vcl/sets.h"
#include "vcl/sysutils.h"

// The library exports what it declares here.
#pragma GCC visibility push(default)

enum TMsgDlgType : uint8_t { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn : uint8_t {
    mbYes,
    mbNo,
    mbOK,
    mbCancel,
    mbAbort,
    mbRetry,
    mbIgnore,
    mbAll,
    mbNoToAll,
    mbYesToAll,
    mbHelp
};
using TMsgDlgButtons = TSet<TMsgDlgBtn>;

using TModalResult = int32_t;
constexpr TModalResult mrNone = 0;
constexpr TModalResult mrOk = 1;
constexpr TModalResult mrCancel = 2;
constexpr TModalResult mrAbort = 3;
constexpr TModalResult mrRetry = 4;
constexpr TModalResult mrIgnore = 5;
constexpr TModalResult mrYes = 6;
constexpr TModalResult mrNo = 7;

TModalResult MessageDlg(const String& message, TMsgDlgType type, TMsgDlgButtons buttons, int32_t help_context);

enum TOpenOption : uint8_t {
    ofReadOnly,
    ofOverwritePrompt,
    ofHideReadOnly,
    ofNoChangeDir,
    ofShowHelp,
    ofNoValidate,
    ofAllowMultiSelect,
    ofExtensionDifferent,
    ofPathMustExist,
    ofFileMustExist,
    ofCreatePrompt,
    ofShareAware,
    ofNoReadOnlyReturn,
    ofNoTestFileCreate,
    ofNoNetworkButton,
    ofNoLongNames,
    ofOldStyleDialog,
    ofNoDereferenceLinks,
    ofEnableIncludeNotify,
    ofEnableSizing
};
using TOpenOptions = TSet<TOpenOption>;

// The open dialog of the desktop: Filter is "name|pattern|name|pattern...",
// FilterIndex counts from 1; Execute shows it owned by the active form and
// answers true with the chosen FileName, false when cancelled.
class TOpenDialog : public TComponent {
    VCL_CLASS(TOpenDialog, TComponent)
    explicit TOpenDialog(TComponent* owner) : TComponent(owner) {}
    String Title;
    String Filter;
    int32_t FilterIndex = 1;
    String DefaultExt;
    String InitialDir;
    String FileName;
    TOpenOptions Options{ofHideReadOnly, ofEnableSizing};
    virtual bool Execute();

protected:
    bool Run(bool save);
};

class TSaveDialog : public TOpenDialog {
    VCL_CLASS(TSaveDialog, TOpenDialog)
    using TOpenDialog::TOpenDialog;
    bool Execute() override;
};

#pragma GCC visibility pop
