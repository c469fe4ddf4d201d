#pragma once
// Request dispatch, the driver mutex and card removal (dispatch.cpp,
// remove.cpp).
#include "wdm.h"

struct CardObject;
struct CardInstance;
struct DeviceHeader;

NTSTATUS NTAPI DriverDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
void LockDriverMutex(int operation);  // 0 acquire, 1 release
// Holds the driver mutex for a scope (PASSIVE_LEVEL).
class DriverMutexScope {
public:
    DriverMutexScope() { LockDriverMutex(0); }
    ~DriverMutexScope() { LockDriverMutex(1); }
    DriverMutexScope(const DriverMutexScope&) = delete;
    DriverMutexScope& operator=(const DriverMutexScope&) = delete;
};
NTSTATUS RemoveCardDevice(DeviceHeader* header, CardInstance* instance);
void StopCardInstance(CardInstance* instance);
void DeleteCardObject(CardInstance* instance);
void FreeCardInstance(CardInstance* instance);
void UnlinkCardInstance(CardInstance* instance);
// Removal waits for control requests that run without the driver mutex.
extern volatile LONG g_UnlockedRequests;
// Waits until no such request is in flight (PASSIVE_LEVEL). A caller that
// has made the card object unreachable first (removal, FPGA re-init) may
// then free what those requests read: the card and its handler entries.
void WaitForUnlockedRequests();
// Removes the card's devices from the ASIO layer; the last card object
// takes the ASIO device with it.
void AsioReleaseCard(CardObject* card);
