#pragma once
// Inside the stand-in: the timer table as the test control uses it.
#include <cstddef>

namespace sim::nt {

// Expires every timer due at the clock's present reading, as the timer
// thread does; the number that expired.
size_t ExpireDueTimers();

}  // namespace sim::nt
