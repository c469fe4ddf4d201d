#include "control_panel.h"

#include "asio_if.h"

ASIOError RunControlPanel(AsioIF* object, ControlPanelCaller caller) {
    if (!object || object->State() < DriverListRead) return ASE_NotPresent;
    // TODO: the setup dialog (device selection, aliases, buffer size,
    // priority, 32-bit emulation) is missing. Until it exists no dialog
    // runs: init hears "no new settings", a host hears "not present".
    return caller == ControlPanelCaller::Init ? ASE_NoClock : ASE_NotPresent;
}
