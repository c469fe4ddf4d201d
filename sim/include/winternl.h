#pragma once
// The user-mode status conversion of the simulated platform.
#include "ntdef.h"

extern "C" {
// The Windows error code of a status: the standard pairings, and for an
// error status of facility 7 (0xC007xxxx) the Windows error xxxx it carries.
// ERROR_MR_MID_NOT_FOUND (317) for a status without one.
ULONG NTAPI RtlNtStatusToDosError(NTSTATUS Status);
}
