#pragma once
// The driver-wide block, the device header at the end of every device
// extension the driver uses, and the card instance of a started card.
// TODO: the resource arrays join with device start.
#include "init_status.h"
#include "list.h"
#include "wdm.h"

struct CardObject;
struct CardInstance;
struct DeviceHeader;
struct _IRP;
struct _IO_STACK_LOCATION;

struct DriverGlobals {
    ULONG OsMajor, OsMinor, OsBuild;
    UNICODE_STRING ParametersPath;  // the service key's "parameters" key, absolute
    PVOID DriverObject;
    PDEVICE_OBJECT AsioDevice;
    ULONG MinMappingSize;   // "WDMA_MINMAPPINGSIZE"
    KMUTEX DriverMutex;     // outermost lock
    KMUTEX PortMutex;
    KMUTEX StartMutex;
    CardInstance* CardInstances;  // sorted by card number
    ULONG TimerIntervalUs;  // "IRQ_TIMERINTERVAL"
    ListHead* TimerList;    // TimerListItem data: one per card with a connected interrupt

    // The periodic timer (nt/timer.h). The flags and counts are changed with
    // interlocked operations only.
    KTIMER Timer;
    KDPC TimerDpc;               // PeriodicTimerDpc, context: this block
    volatile LONG TimerBusy;     // 1 while a tick runs; 2 for good once unload began
    volatile LONG TimerSkips;    // ticks that found the timer busy
    volatile LONG TimerListLock; // interlocked flag guarding walks and changes of TimerList
    volatile LONG TimerCards;    // cards keeping the timer running
};

extern DriverGlobals* g_DriverGlobals;

constexpr ULONG DeviceKindCard = 0xC211;
constexpr ULONG DeviceKindAsio = 0xC216;

typedef void (*DeviceLockRoutine)(int release);
typedef NTSTATUS (*DeviceDispatchRoutine)(DeviceHeader* header, _IRP* irp, _IO_STACK_LOCATION* stack);

struct DeviceHeader {
    ULONG Active;    // 0 for a card device, 1 for the ASIO device
    ULONG Kind;      // DeviceKindCard or DeviceKindAsio
    ULONG Number;    // the ASIO device's three-digit number
    PCWSTR BaseName; // "" or "\Device\nixorak4Asio"
    DeviceLockRoutine Lock;
    DeviceDispatchRoutine Dispatch;
    PVOID Context;   // the card instance, or the driver globals for the ASIO device
    CardInstance* Instance;  // while the card is started
    PDEVICE_OBJECT Pdo;
    UNICODE_STRING InterfaceLink;  // control device interface, or the ASIO device's DOS link
    InitStatus Status;
    KDPC CardDpc;  // card devices: CardDpc (nt/interrupt.h), context the physical device object
};

struct CardInstance {
    ULONG Number;  // 0..7: indexes CardSettingsTable and names the registry key
    DeviceHeader* Header;
    UNICODE_STRING KeyPath;  // ParametersPath + "\card" + number
    CardObject* Card;  // the card core's card object, null until created
    ULONG State;
    CardInstance* Prev;
    CardInstance* Next;
    PKINTERRUPT Interrupt;  // the connected interrupt, null when disconnected
    ULONG InTimerList;      // 1 while the card has an item in the periodic-timer list
};
