#pragma once
// DrvCustomNotification: the custom target-device-change record with which
// the driver reports clock-mode, sample-rate and output-volume changes to
// user-mode listeners (56 bytes, little-endian; the layout of a custom
// target-device-change notification with three data words).
#include <cstddef>
#include <cstdint>

#include "guiddef.h"

// {81FE6330-B902-4335-ABAF-D252CD754BCA}
inline constexpr GUID DrvCustomNotificationEvent = {
    0x81FE6330, 0xB902, 0x4335, {0xAB, 0xAF, 0xD2, 0x52, 0xCD, 0x75, 0x4B, 0xCA}};

enum DrvNotificationKind : uint32_t {
    dnk_ClockModeChanged = 0x40003,     // Value: the new TClockMode
    dnk_SampleRateChanged = 0x40004,    // Value: the new rate of a clock domain, Hz
    dnk_OutputVolumeChanged = 0x40007,  // Value: channel << 16 | volume (0 to 0x8000)
};

struct DrvCustomNotification {
    uint16_t Version;  // 1
    uint16_t Size;     // 56
    GUID Event;        // DrvCustomNotificationEvent
    uint32_t Reserved0;
    uint64_t FileObject;       // 0
    int32_t NameBufferOffset;  // -1: no text
    uint32_t CustomData0;      // 0
    uint32_t Kind;             // DrvNotificationKind
    uint32_t Value;
    uint64_t Reserved1;
};
static_assert(sizeof(DrvCustomNotification) == 56);
static_assert(offsetof(DrvCustomNotification, Version) == 0);
static_assert(offsetof(DrvCustomNotification, Size) == 2);
static_assert(offsetof(DrvCustomNotification, Event) == 4);
static_assert(offsetof(DrvCustomNotification, Reserved0) == 20);
static_assert(offsetof(DrvCustomNotification, FileObject) == 24);
static_assert(offsetof(DrvCustomNotification, NameBufferOffset) == 32);
static_assert(offsetof(DrvCustomNotification, CustomData0) == 36);
static_assert(offsetof(DrvCustomNotification, Kind) == 40);
static_assert(offsetof(DrvCustomNotification, Value) == 44);
static_assert(offsetof(DrvCustomNotification, Reserved1) == 48);

constexpr uint32_t DrvVolumeNotificationValue(uint32_t channel, uint32_t volume) {
    return channel << 16 | (volume & 0xFFFF);
}
