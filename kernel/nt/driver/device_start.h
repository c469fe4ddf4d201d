#pragma once
// Device addition and the staged start of a card (add_device.cpp,
// start_device.cpp, card_ident.cpp).
#include "card/init_status.h"
#include "portcls.h"
#include "wdm.h"

struct CardInstance;

// The reference string of the control device interface, as a create's file
// name carries it (with a leading backslash).
extern const WCHAR ControlReferenceString[];
extern const WCHAR ControlFileName[];

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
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
