#pragma once
// The card instance of a started card: its resources, its card object and
// adapter, its interrupt and deferred procedure, and what its control
// clients hold.
#include "portcls.h"
#include "wdm.h"

struct CardObject;
struct DeviceHeader;

constexpr ULONG InstanceMemorySlots = 9;
constexpr ULONG InstancePortSlots = 20;
constexpr ULONG InstanceInterruptSlots = 7;

// CardInstance::State bits.
enum : ULONG {
    InstanceStarted = 0x1,
    InstanceStopPending = 0x2,
    InstanceRemovePending = 0x8,
};

struct CardInstance {
    ULONG Number;  // 0..7: indexes CardSettingsTable and names the registry key
    DeviceHeader* Header;
    UNICODE_STRING KeyPath;   // ParametersPath + "\card" + number
    PRESOURCELIST Resources;  // the start's resource list, referenced
    ULONG MemoryCount;
    PVOID MemoryBase[InstanceMemorySlots];  // mapped uncached into system space
    ULONG MemoryLength[InstanceMemorySlots];
    ULONG MemoryFlags[InstanceMemorySlots];
    ULONG PortCount;  // must be 0
    ULONGLONG PortStart[InstancePortSlots];
    ULONG PortLength[InstancePortSlots];
    ULONG InterruptCount;  // must be 1
    ULONG InterruptVector[InstanceInterruptSlots];
    ULONG InterruptLevel[InstanceInterruptSlots];  // low byte: the IRQL
    ULONGLONG InterruptAffinity[InstanceInterruptSlots];
    USHORT InterruptFlags[InstanceInterruptSlots];
    CardObject* Card;    // the card core's card object, null until created
    PUNKNOWN Adapter;    // the card's adapter object, referenced
    PDEVICE_OBJECT Fdo;  // the card's functional device object, referenced
    PVOID DmaAdapter;
    ULONG State;  // InstanceStarted, InstanceStopPending, InstanceRemovePending
    KSPIN_LOCK InterruptLock;
    PKINTERRUPT Interrupt;  // the connected interrupt, null when disconnected
    ULONG InTimerList;      // 1 while the card has an item in the periodic-timer list
    CardInstance* Prev;
    CardInstance* Next;
    // What control clients allocated and mapped (nt/control_device.cpp);
    // empty lists until first used (a zeroed head counts as empty).
    LIST_ENTRY SharedBlocks;
    LIST_ENTRY RegisterViews;
    // The card's deferred procedure (CardDpc, nt/interrupt.h; context the
    // physical device object). Kept here rather than in the device header,
    // which must fit behind the port-class part of the extension; it is
    // queued only while the instance's interrupt is connected.
    KDPC CardDpc;
};
