// wavetool.exe: the wave program as a program of the machine.
#include "program_entry.h"
#include "wave_tool.h"

extern "C" int ProgramMain(int argc, char** argv) { return wavetool::WaveMain(argc, argv); }
