#pragma once
// The panel's own settings: the registry branch below HKEY_CURRENT_USER
// that every settings store of the panel opens (the form-state functions
// open it directly).
extern const char PanelRegistryBranch[];
