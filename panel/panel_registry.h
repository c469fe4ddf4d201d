#pragma once
// The panel's own settings: the registry branch below HKEY_CURRENT_USER
// that every settings store of the panel opens (the form-state functions
// open it directly), and the box that reports a failure to read or write
// them.
#include "vcl/sysutils.h"
#include "windows.h"

extern const char PanelRegistryBranch[];

// The exception's message in a "Nixora K4 Error" box (OK button, error
// icon) owned by Owner.
void ShowPanelError(HWND Owner, const Exception& E);
