#pragma once
// The Windows errors the ASIO kernel device answers its requests with: the
// kernel's handlers set them, the ASIO driver reads them back from
// GetLastError after DeviceIoControl and tells some of them apart.
#include <cstdint>

enum AsioError : uint32_t {
    AsioOk = 0,
    AsioErrUnknownFunction = 1,
    AsioErrInvalidHandle = 6,  // no live client of this file object, or no device context
    AsioErrBadAddress = 13,    // a buffer address could not be formed
    AsioErrNoMemory = 14,
    AsioErrBufferSize = 24,
    AsioErrRateRefused = 32,
    AsioErrUnknownDevice = 55,
    AsioErrClockNotSelected = 82,
    AsioErrAlreadyOpen = 85,
    AsioErrBadArgument = 87,
    AsioErrClocksSetup = 101,
    AsioErrDeviceClaimed = 106,
    AsioErrNotInThisMode = 120,
    AsioErrShortBuffer = 195,
    AsioErrNothingToDo = 232,
    AsioErrNotSynchronised = 258,
    AsioErrNoNotification = 487,
    AsioErrNoClientList = 1009,
    AsioErrIndexRange = 1413,
    AsioErrNoResources = 1450,
    AsioErrPriority = 1800,
    AsioErrChannelsOpen = 2404,
    AsioErrNoClockList = 4002,
};
