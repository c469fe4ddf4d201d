#pragma once
// The driver's setup dialog, opened by the host through controlPanel or
// offered by init when the stored settings cannot be opened.
#include "asio_interface.h"

class AsioIF;

enum class ControlPanelCaller { Host, Init };

// From the host: 0 when the dialog ran. From init: 0 when it ended with new
// settings (the object has them), ASE_NoClock when not.
ASIOError RunControlPanel(AsioIF* object, ControlPanelCaller caller);
