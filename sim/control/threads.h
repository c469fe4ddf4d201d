#pragma once
// Test view of the system threads the kernel stand-in runs for drivers.
#include <cstddef>

namespace sim {

// System threads whose start routine has not yet returned (or ended them).
size_t LiveSystemThreads();

}  // namespace sim
