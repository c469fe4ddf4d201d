#pragma once
// DllVersion: the version a system library reports through its
// DllGetVersion entry.
#include <cstdint>

#include "vcl/sysutils.h"

class EDllVersion : public Exception {
public:
    using Exception::Exception;
};

// Major version × 100 + minor version of the library `Name` (6.00 → 600).
// Raises EDllVersion "DllVersion: <step> failed. " when the library does
// not load ("LoadLibrary <name>"), has no "DllGetVersion" ("GetProcAddress")
// or its answer is not success ("DllGetVersion"). The library is freed
// again in every case.
uint32_t GetDllVersion(const String& Name);
