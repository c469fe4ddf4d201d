#include "nt/driver.h"

// The driver-wide block, made by the driver entry and freed at unload.
DriverGlobals* g_DriverGlobals = nullptr;
