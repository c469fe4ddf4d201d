// mixerclient.exe: the mixer client as a program of the machine.
#include "mixer_client.h"
#include "program_entry.h"

extern "C" int ProgramMain(int argc, char** argv) { return mixerclient::ClientMain(argc, argv); }
