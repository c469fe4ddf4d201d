#pragma once
// The two per-process handle quotas of Windows that the control panel
// needs raised: the GDI and the user handle quota. A raise takes effect at
// the next boot; a volatile marker key remembers it until then.
#include <array>
#include <cstdint>

namespace coinst {

struct TRegRes {
    const char16_t* regPath;  // under the local machine
    const char16_t* regEntry;
    uint32_t regValue;           // the minimum
    const char16_t* regPatched;  // the marker subkey
};
extern const std::array<TRegRes, 2> ResourceQuotas;

// True when the quota already met its minimum; false when the key is
// missing, a raise of this boot still waits for its restart, or the quota
// was raised now (then `restart_needed` is set).
bool PatchRegRes(const TRegRes& record, bool& restart_needed);
// The marker of a raise made in this boot.
bool IsPatchSignaled(const TRegRes& record);
void SignalPatched(const TRegRes& record);

}  // namespace coinst
