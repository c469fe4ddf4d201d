// asiohost.exe: the ASIO host as a program of the machine.
#include "host.h"
#include "program_entry.h"

extern "C" int ProgramMain(int argc, char** argv) { return asiohost::HostMain(argc, argv); }
