#pragma once
// The entry of a program module on this platform: the simulated machine
// loads the module and calls ProgramMain on the first thread of a new
// process (the counterpart of WinMain; the module handle of the program is
// GetModuleHandleA(nullptr)). Its answer is the process's exit code.
extern "C" __attribute__((visibility("default"))) int ProgramMain(int argc, char** argv);
