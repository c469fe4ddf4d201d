#pragma once
// Programs of the simulated machine: a program module (a shared object
// exporting `extern "C" int ProgramMain(int argc, char** argv)`, see
// program_entry.h) runs in a new simulated process, its entry on a thread
// of that process. Tests and the machine start and wait for them here.
#include <memory>
#include <string>
#include <vector>

#include "km/memory.h"

namespace sim {

struct Program;
using ProgramRef = std::shared_ptr<Program>;
using ProgramEntry = int (*)(int argc, char** argv);

// Loads the module ("C:\..." on the machine's C: drive, or a host path),
// creates its process (named after the module's file) and runs
// ProgramMain(argv) with argv[0] the module's path as the program sees it.
// Null when the module does not load or exports no ProgramMain.
ProgramRef StartProgram(const std::string& path, const std::vector<std::string>& args = {});
// A program linked into the caller: `entry` runs as above in a process `name`.
ProgramRef StartProgram(ProgramEntry entry, const std::string& name, const std::vector<std::string>& args = {});
// The program's process, valid until WaitProgram.
PEPROCESS ProgramProcess(const ProgramRef& program);
// Waits for ProgramMain to return and answers its exit code. The process
// has then ended (its handles closed). May be called again.
int WaitProgram(const ProgramRef& program);
// Ends a program as Windows ends the session: once it waits for messages
// (or has returned), each of its process's top-level windows gets
// WM_ENDSESSION (wParam TRUE); then WaitProgram. A program that does not
// end on it is waited for all the same.
void EndProgram(const ProgramRef& program);

// What ShellExecuteW was asked, in call order, with the program it started
// (null when the file was no program module). UTF-8 texts; a null text is
// empty.
struct ShellExecution {
    std::string verb, file, parameters, directory;
    int show = 0;
    ProgramRef program;
};
std::vector<ShellExecution> ShellExecutions();
void ClearShellExecutions();
// Ends every program ShellExecuteW started that is still running
// (EndProgram), as the session ends when the machine shuts down or
// restarts.
void EndShellPrograms();

// The host folder that is the machine's C: drive (the machine sets it at
// boot; empty: no C: drive, and "C:\..." paths do not resolve).
void SetCDrive(const std::string& host_path);

// Runs the process's unhandled-exception filter as a crash of one of its
// threads would, on the calling thread inside the process; answers what
// the filter answered (EXCEPTION_CONTINUE_SEARCH when there is none: the
// crash is then reported on stderr).
long RaiseUnhandledException(PEPROCESS process, unsigned long code = 0xC0000005);

}  // namespace sim
