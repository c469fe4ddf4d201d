#pragma once
// The library builds with hidden visibility and exports the platform
// surface (include/) and the control interface (control/). A declaration
// of the stand-in's own marked with this is exported too: a test of the
// stand-in (or the machine) calls it directly, where a control routine
// would only repeat it. Keep these few; the exported-symbol check lists
// each one.
#define SIM_EXPORTED __attribute__((visibility("default")))
