#pragma once
// The driver-wide block, the device header at the end of every device
// extension the driver uses, and the card instance of a started card.
#include "card/init_status.h"
#include "os/list.h"
#include "portcls.h"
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
};

// Every device extension the driver creates has this size; the header is
// its last part, the port-class framework owns what comes before it.
constexpr ULONG DeviceExtensionBytes = 672;
static_assert(sizeof(DeviceHeader) <= DeviceExtensionBytes - PORT_CLASS_DEVICE_EXTENSION_SIZE,
              "the device header fits behind the port-class part of the extension");
inline DeviceHeader* DeviceHeaderOf(PDEVICE_OBJECT device) {
    return reinterpret_cast<DeviceHeader*>(static_cast<PUCHAR>(device->DeviceExtension) + DeviceExtensionBytes -
                                           sizeof(DeviceHeader));
}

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
    UNICODE_STRING KeyPath;  // ParametersPath + "\card" + number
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
    CardObject* Card;  // the card core's card object, null until created
    PUNKNOWN Adapter;  // the card's adapter object, referenced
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

// ---- Driver entry, device addition and start (nt/driver_entry.cpp,
// nt/add_device.cpp, nt/start_device.cpp) ----

// The driver's limit: the settings table and every per-card table have
// eight entries.
constexpr ULONG MaxCardNumbers = 8;

// The reference string of the control device interface, as a create's file
// name carries it (with a leading backslash).
extern const WCHAR ControlReferenceString[];
extern const WCHAR ControlFileName[];

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
NTSTATUS InitDriverGlobals(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
void FreeDriverGlobals();
VOID NTAPI DriverUnloadHook(PDRIVER_OBJECT driver);
NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
// A card device's header: its kind, the driver mutex as its lock and the
// control dispatch; the instance (null before the start) as its context.
void FillCardHeader(DeviceHeader* header, CardInstance* instance);
NTSTATUS RegisterControlInterface(PDEVICE_OBJECT pdo, PUNICODE_STRING link);
NTSTATUS EnableControlInterface(PUNICODE_STRING link, BOOLEAN on);
NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources);
NTSTATUS CreateNewCardInstance(PDEVICE_OBJECT device, PRESOURCELIST resources);
NTSTATUS CreateCardInstance(PDEVICE_OBJECT device);
NTSTATUS ParsePnpResources(PCM_RESOURCE_LIST translated, CardInstance* instance);
NTSTATUS InitAudio(CardInstance* instance, LONG* code);
NTSTATUS InitAudioAPIs(CardInstance* instance, LONG* code);
NTSTATUS InstallSubdevices(CardInstance* instance, LONG* code);
NTSTATUS StartInterrupt(CardInstance* instance, LONG* code);
// Reads the card's configuration space and identifies it: IdentResult,
// ProductInfo and DisplayName of `status`. PASSIVE_LEVEL.
NTSTATUS pcipnp_GetDeviceType(PDEVICE_OBJECT pdo, InitStatus* status);
// The staged start of a card whose instance exists; also the restart after
// an FPGA reset. `code` receives the card's CardInitCode.
NTSTATUS InitAndStartCardInstance(CardInstance* instance, LONG* code);

// ---- Request dispatch and card removal (nt/dispatch.cpp, nt/remove.cpp) ----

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
