#pragma once
// Message dialogs (Delphi's Dialogs): a text, a symbol and buttons; the
// answer is the button chosen.
//
// TODO: the library's own dialog form comes with its windowed controls;
// until then MessageDlg shows a message box of the desktop: its caption is
// the kind's ("Error", "Warning", "Information", "Confirm"), its buttons the
// smallest set of a message box that holds the ones asked for (Abort and
// Ignore come with Retry, which answers mrRetry).
#include <cstdint>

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

#pragma GCC visibility pop
