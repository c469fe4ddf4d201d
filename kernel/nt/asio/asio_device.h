#pragma once
// The single ASIO kernel device of the driver: made with the first card that
// reaches the ASIO step of its start, published under the "Devices" key of
// the driver's parameters, and deleted with the last card object. All of it
// runs at PASSIVE_LEVEL on the PnP path (start mutex held at start, removal
// serialised by the PnP manager).
#include "os/list.h"
#include "wdm.h"

struct CardObject;
struct DeviceHeader;

constexpr WCHAR AsioDeviceBaseName[] = u"\\Device\\nixorak4Asio";
constexpr ULONG AsioDeviceNumbers = 1000;

// The ASIO layer's device-context list (null until the first card reaches
// the ASIO step) and its mutex (initialised by the driver entry).
extern ListHead* g_AsioContextList;
extern KMUTEX g_AsioMutex;

void AsioLayerInitMutex();
// The context list, the ASIO device when there is none, and its publication.
NTSTATUS AsioLayerCreate();
NTSTATUS CreateAsioDevice();
// Deletes the device's link and the device, when there is one.
void DeleteAsioDevice();
// Offers the card's stereo devices to ASIO clients.
NTSTATUS AsioRegisterCard(CardObject* card);
// The ASIO device's request handler.
NTSTATUS AsioDeviceDispatch(DeviceHeader* header, PIRP irp, PIO_STACK_LOCATION stack);
