#pragma once
// Test view of the handle tables of user processes.
#include <cstddef>

#include "km/memory.h"

namespace sim {

// Handles open in the process (files, events).
size_t ProcessHandleCount(PEPROCESS process);

}  // namespace sim
