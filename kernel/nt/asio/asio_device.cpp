// The ASIO kernel device's life and the cards' registration with the ASIO
// layer.
#include "nt/asio/asio_device.h"

#include "nt/asio/asio.h"

#include "card/card.h"
#include "card/card_life.h"
#include "nt/driver/device_header.h"
#include "nt/driver/dispatch.h"
#include "nt/driver/driver_globals.h"
#include "settings/registry.h"

// Brings up one context list and one device object shared by all cards, and takes them down again.
// AsioLayerCreate makes the list, then calls CreateAsioDevice unless the driver globals already
// hold a device. CreateAsioDevice stores the device there, where DeleteAsioDevice finds it. Cards
// register and release their records separately, and a release can also end the shared part.
ListHead* g_AsioContextList = nullptr;
KMUTEX g_AsioMutex;

void AsioLayerInitMutex() { KeInitializeMutex(&g_AsioMutex, 0); }

NTSTATUS AsioLayerCreate() {
    PAGED_CODE();
    if (g_AsioContextList) return STATUS_SUCCESS;
    g_AsioContextList = ListCreate(sizeof(AsioDeviceContext));
    if (!g_AsioContextList) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = g_DriverGlobals->AsioDevice ? STATUS_SUCCESS : CreateAsioDevice();
    // The list marks the layer as up, so it must not outlive a failed device step, or the next
    // call would return success early.
    if (!NT_SUCCESS(status)) ListDestroy(&g_AsioContextList);
    return status;
}

NTSTATUS CreateAsioDevice() {
    PAGED_CODE();
    DriverGlobals* globals = g_DriverGlobals;
    auto* driver = static_cast<PDRIVER_OBJECT>(globals->DriverObject);
    PDEVICE_OBJECT device = nullptr;
    UNICODE_STRING name{};
    ULONG number = 0;
    NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
    // Any creation failure, not just a name collision, moves on to the next number. With 0 and 1
    // taken, the device and its link both get 2.
    for (; number < AsioDeviceNumbers; ++number) {
        status = BuildNumberedName(AsioDeviceBaseName, u"", number, &name);
        if (!NT_SUCCESS(status)) return status;
        status = IoCreateDevice(driver, DeviceExtensionBytes, &name, DeviceKindAsio, 0, FALSE, &device);
        if (NT_SUCCESS(status)) break;
        FreeNumberedName(&name);
    }
    if (!NT_SUCCESS(status)) return status;

    device->Flags |= DO_BUFFERED_IO;
    device->AlignmentRequirement = FILE_BYTE_ALIGNMENT;
    RtlZeroMemory(device->DeviceExtension, DeviceExtensionBytes);
    DeviceHeader* header = DeviceHeaderOf(device);
    header->Active = 1;
    header->Kind = DeviceKindAsio;
    header->Number = number;
    header->BaseName = AsioDeviceBaseName;
    header->Dispatch = AsioDeviceDispatch;
    header->Context = globals;

    // "\DosDevices\nixorak4Asio" with the device's digits.
    status = BuildNumberedName(u"\\DosDevices\\nixorak4Asio", u"", number, &header->InterfaceLink);
    if (NT_SUCCESS(status)) {
        status = IoCreateSymbolicLink(&header->InterfaceLink, &name);
        if (!NT_SUCCESS(status)) FreeNumberedName(&header->InterfaceLink);
    }
    FreeNumberedName(&name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    // Outside DriverEntry the driver must clear this flag itself, or the device cannot be opened.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    globals->AsioDevice = device;

    status = PublishAsioDeviceName(globals->ParametersPath.Buffer, header);
    // The device is already in the globals, so the normal delete undoes link and device.
    if (!NT_SUCCESS(status)) DeleteAsioDevice();
    return status;
}

void DeleteAsioDevice() {
    PAGED_CODE();
    DriverGlobals* globals = g_DriverGlobals;
    if (!globals || !globals->AsioDevice) return;
    DeviceHeader* header = DeviceHeaderOf(globals->AsioDevice);
    // The link's string lives in the device extension, so it is used and freed before the device
    // goes.
    IoDeleteSymbolicLink(&header->InterfaceLink);
    FreeNumberedName(&header->InterfaceLink);
    IoDeleteDevice(globals->AsioDevice);
    globals->AsioDevice = nullptr;
}

// A card without a stereo group also succeeds.
NTSTATUS AsioRegisterCard(CardObject* card) {
    return RegisterCardAsioDevices(card) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void AsioReleaseCard(CardObject* card) {
    PAGED_CODE();
    if (!card) return;
    AsioReleaseCardClients(card);
    RemoveCardAsioDevices(card);
    // A count of 1 is this card itself; with 2, the other still needs both.
    if (g_AsioContextList && g_CardObjectCount <= 1) {
        ListDestroy(&g_AsioContextList);
        DeleteAsioDevice();
    }
}
