/*
 * Names the settings branch and reports failures; ShowPanelError returns once its box is closed.
 */
#include "panel_registry.h"

#include "wide_text.h"
#include "winuser.h"

const char PanelRegistryBranch[] = "software\\quobix\\Nixora K4";

void ShowPanelError(HWND Owner, const Exception& E) {
    MessageBoxW(Owner, WideOf(E.Message).c_str(), u"Nixora K4 Error", MB_OK | MB_ICONERROR);
}
