#include "panel_registry.h"

const char PanelRegistryBranch[] = "software\\quobix\\Nixora K4";
