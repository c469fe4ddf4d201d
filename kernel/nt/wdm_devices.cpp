#include "nt/wdm_devices.h"

// TODO: the port-class adapter services mark the present WDM devices and
// enable or disable every subdevice of the card; until the subdevices exist
// both answer that they are not implemented.
NTSTATUS CardSelectWdmDevices(CardObject* card) {
    UNREFERENCED_PARAMETER(card);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CardSetWdmInterfaces(CardObject* card, ULONG on) {
    UNREFERENCED_PARAMETER(card);
    UNREFERENCED_PARAMETER(on);
    return STATUS_NOT_IMPLEMENTED;
}
