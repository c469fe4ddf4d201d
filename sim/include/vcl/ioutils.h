#pragma once
// File operations of Delphi's IOUtils that the library's own routines do
// not offer: moving a file, and replacing one file by another in one step.
#include "vcl/sysutils.h"

// The library exports what it declares here.
#pragma GCC visibility push(default)

struct TFile {
    // Raise EInOutError when the file cannot be moved (an existing
    // destination is not replaced).
    static void Move(const String& source, const String& destination);
    // `source` takes the place of the existing `destination` in one step:
    // at every moment the destination is either the old or the new file.
    // Raises EInOutError when that fails (both files are then as they were).
    static void Replace(const String& source, const String& destination);
};

#pragma GCC visibility pop
