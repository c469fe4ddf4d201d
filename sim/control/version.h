#pragma once
// The Windows version the simulated machine reports (PsGetVersion). A
// machine sets it at boot; 10.0 build 19045 until then.
#include <cstdint>

namespace sim {

void SetOsVersion(uint32_t major, uint32_t minor, uint32_t build);

}  // namespace sim
