// The version query of the running system.
#include <atomic>

#include "control/version.h"
#include "km/pnp.h"

namespace sim {
namespace {

std::atomic<uint32_t> g_major{10}, g_minor{0}, g_build{19045};

}  // namespace

void SetOsVersion(uint32_t major, uint32_t minor, uint32_t build) {
    g_major = major;
    g_minor = minor;
    g_build = build;
}

}  // namespace sim

// No service pack: CSDVersion comes back empty. FALSE: a free (retail)
// build, not a checked one.
extern "C" BOOLEAN NTAPI PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                                      PUNICODE_STRING CSDVersion) {
    if (MajorVersion) *MajorVersion = sim::g_major;
    if (MinorVersion) *MinorVersion = sim::g_minor;
    if (BuildNumber) *BuildNumber = sim::g_build;
    if (CSDVersion) CSDVersion->Length = 0;
    return FALSE;
}
