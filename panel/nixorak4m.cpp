// nixorak4m.exe: the control panel as a program of the machine.
#include "frm_Main.h"
#include "program_entry.h"

extern "C" int ProgramMain(int, char**) { return PanelMain(); }
