// Driver entry and unload: the driver-wide block, its parameters and the
// driver-wide tables every card uses.
#include "card/card_life.h"
#include "channel/sample_convert.h"
#include "flash/flash.h"
#include "nt/asio/asio_device.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/device_start.h"
#include "nt/driver/dispatch.h"
#include "nt/driver/driver_globals.h"
#include "nt/driver/timer.h"
#include "os/os.h"
#include "property/ioctl_table.h"
#include "settings/registry.h"
#include "settings/settings.h"
#include "spi/spi.h"

DriverGlobals* g_DriverGlobals = nullptr;

namespace {

// The port-class framework's unload routine, called after the driver's own.
PDRIVER_UNLOAD g_PortClassUnload = nullptr;

constexpr USHORT ParametersPathBytes = 255 * sizeof(WCHAR);
constexpr ULONG DefaultMinMappingSize = 128;
constexpr ULONG DefaultTimerIntervalUs = 500;

// The registry path followed by "\parameters", zero-terminated: the
// registry layer takes absolute paths as plain strings.
NTSTATUS BuildParametersPath(DriverGlobals* globals, PUNICODE_STRING registry_path) {
    NTSTATUS status = OsStringAlloc(&globals->ParametersPath, ParametersPathBytes);
    if (!NT_SUCCESS(status)) return status;
    if (registry_path) status = RtlAppendUnicodeStringToString(&globals->ParametersPath, registry_path);
    if (NT_SUCCESS(status)) status = RtlAppendUnicodeToString(&globals->ParametersPath, u"\\parameters");
    if (!NT_SUCCESS(status)) return status;
    // OsStringAlloc leaves room beyond MaximumLength for the terminator.
    globals->ParametersPath.Buffer[globals->ParametersPath.Length / sizeof(WCHAR)] = 0;
    HANDLE key;
    status = CreateKey(nullptr, globals->ParametersPath.Buffer, &key);
    if (NT_SUCCESS(status)) ZwClose(key);
    return status;
}

// A missing or unreadable value keeps the default; neither is range-checked.
void ReadParameters(DriverGlobals* globals) {
    globals->MinMappingSize = DefaultMinMappingSize;
    globals->TimerIntervalUs = DefaultTimerIntervalUs;
    ULONG value;
    if (RegQueryDword(globals->ParametersPath.Buffer, u"WDMA_MINMAPPINGSIZE", &value)) globals->MinMappingSize = value;
    if (RegQueryDword(globals->ParametersPath.Buffer, u"IRQ_TIMERINTERVAL", &value)) globals->TimerIntervalUs = value;
}

void DeleteDevicesKey(DriverGlobals* globals) {
    if (!globals->ParametersPath.Buffer) return;
    HANDLE devices;
    if (!NT_SUCCESS(OpenDevicesKey(globals->ParametersPath.Buffer, &devices))) return;
    ZwDeleteKey(devices);
    ZwClose(devices);
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    PAGED_CODE();
    NTSTATUS status = PcInitializeAdapterDriver(driver, registry_path, AddDevice);
    if (!NT_SUCCESS(status)) return status;
    return InitDriverGlobals(driver, registry_path);
}

NTSTATUS InitDriverGlobals(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    PAGED_CODE();
    g_PortClassUnload = driver->DriverUnload;
    driver->DriverUnload = DriverUnloadHook;
    static constexpr UCHAR own_majors[] = {IRP_MJ_CREATE, IRP_MJ_CLOSE,          IRP_MJ_READ,
                                           IRP_MJ_WRITE,  IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP};
    for (UCHAR major : own_majors) driver->MajorFunction[major] = DriverDispatch;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;

    SettingsFillDefaults();
    InitStaticTables();
    // The sample converters' code for this processor, before any channel opens.
    ConvertChoosePath();
    if (!OsInitTime()) return STATUS_INSUFFICIENT_RESOURCES;

    auto* globals = static_cast<DriverGlobals*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DriverGlobals), TagDriver));
    if (!globals) return STATUS_NO_MEMORY;
    RtlZeroMemory(globals, sizeof *globals);
    g_DriverGlobals = globals;
    PsGetVersion(&globals->OsMajor, &globals->OsMinor, &globals->OsBuild, nullptr);
    globals->DriverObject = driver;
    KeInitializeMutex(&globals->DriverMutex, 0);
    KeInitializeMutex(&globals->PortMutex, 0);
    KeInitializeMutex(&globals->StartMutex, 0);
    AsioLayerInitMutex();
    PeriodicTimerInit(globals);

    NTSTATUS status = STATUS_NO_MEMORY;
    globals->TimerList = ListCreate(sizeof(TimerListItem));
    if (globals->TimerList) status = BuildParametersPath(globals, registry_path);
    if (NT_SUCCESS(status)) {
        ReadParameters(globals);
        g_IoctlHandlerTable = static_cast<IoctlHandlerTable*>(OsAllocZeroed(sizeof(IoctlHandlerTable)));
        status = g_IoctlHandlerTable && SpiClaimListCreate() ? STATUS_SUCCESS : STATUS_NO_MEMORY;
    }
    if (NT_SUCCESS(status)) FwUpldReset();
    if (!NT_SUCCESS(status)) FreeDriverGlobals();
    return status;
}

void FreeDriverGlobals() {
    PAGED_CODE();
    DriverGlobals* globals = g_DriverGlobals;
    if (!globals) return;
    for (CardInstance* instance = globals->CardInstances; instance; instance = instance->Next) {
        StopCardInstance(instance);
        if (instance->Card) AsioReleaseCard(instance->Card);
        DeleteCardObject(instance);
    }
    PeriodicTimerShutdown(globals);
    while (globals->CardInstances) FreeCardInstance(globals->CardInstances);
    // A card whose start failed after the ASIO device was made leaves it
    // with no card object to take it.
    DeleteAsioDevice();
    // A host that held the ASIO device open when the last card went kept
    // the context list; its contexts have gone with its handles since.
    ListDestroy(&g_AsioContextList);
    FwUpldEnd();
    SpiClaimListDestroy();
    OsFreePtr(&g_IoctlHandlerTable);
    DeleteDevicesKey(globals);
    ListDestroy(&globals->TimerList);
    OsStringFree(&globals->ParametersPath);
    g_DriverGlobals = nullptr;
    ExFreePoolWithTag(globals, TagDriver);
}

VOID NTAPI DriverUnloadHook(PDRIVER_OBJECT driver) {
    PAGED_CODE();
    FreeDriverGlobals();
    if (g_PortClassUnload) g_PortClassUnload(driver);
}
