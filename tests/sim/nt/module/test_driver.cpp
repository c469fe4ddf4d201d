// A small driver module for the service loader's tests. It reports through
// its service key: DriverEntry writes "EntryPath" (the registry path it was
// given) and, when the key holds "EntryStatus", fails with that status;
// the unload routine writes "Unloaded" = 1. Its one device is made in
// DriverEntry and deleted at unload.
#include <cstring>

#include "wdm.h"

namespace {

WCHAR g_service_key[256];
UNICODE_STRING g_device_name = RTL_CONSTANT_STRING(u"\\Device\\NxkTestModule");

VOID NTAPI Unload(PDRIVER_OBJECT driver) {
    while (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
    ULONG one = 1;
    RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, g_service_key, u"Unloaded", REG_DWORD, &one, sizeof one);
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    const size_t chars = registry_path->Length / sizeof(WCHAR);
    if (chars >= sizeof g_service_key / sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
    std::memcpy(g_service_key, registry_path->Buffer, registry_path->Length);
    g_service_key[chars] = 0;
    RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, g_service_key, u"EntryPath", REG_SZ, g_service_key,
                          ULONG((chars + 1) * sizeof(WCHAR)));

    ULONG entry_status = 0;
    ULONG no_status = 0;
    RTL_QUERY_REGISTRY_TABLE query[2] = {};
    query[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    query[0].Name = const_cast<PWSTR>(u"EntryStatus");
    query[0].EntryContext = &entry_status;
    query[0].DefaultType = REG_DWORD;
    query[0].DefaultData = &no_status;
    query[0].DefaultLength = sizeof no_status;
    RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, g_service_key, query, nullptr, nullptr);
    if (entry_status != 0) return NTSTATUS(entry_status);

    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, &g_device_name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
