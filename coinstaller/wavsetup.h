#pragma once
// The legacy multimedia driver list ("Drivers32") kept free of duplicate
// and empty entries, the registry-open helper of the setup steps and their
// exception.
#include <string>
#include <string_view>
#include <vector>

#include "reg_key.h"
#include "vcl/sysutils.h"
#include "windows.h"

namespace coinst {

// A setup step's failure with the Windows error it answers. A code of 0
// takes the thread's last error; when that is 0 too, 1450 (no system
// resources), so that a failure never reads as success.
class ESetup : public Exception {
public:
    ESetup(String message, DWORD error);
    DWORD Err;
};

// Opens an existing key; ESetup "Cannot access registry key "<key>"" with
// code 5 when it cannot be opened.
RegKey OpenRegKey(HKEY root, std::u16string_view key, REGSAM access);
RegKey OpenRegKeyFullAccess(HKEY root, std::u16string_view key);

// Of the values in `names` (sorted) that begin with `prefix`, keeps the
// first of those that name the same driver (data trimmed, in any case) and
// deletes the others and every empty one, once a non-empty one exists.
void RemoveDuplicateDriverEntries(const RegKey& key, const std::vector<std::u16string>& names,
                                  std::u16string_view prefix);
// Opens the local machine's `key` with full access (raising ESetup when it
// cannot) and tidies its wave, midi, mixer and aux entries.
void CleanDrivers32(std::u16string_view key);

}  // namespace coinst
