#pragma once
// Inside the COM stand-in: the calling thread's apartment.

namespace sim::com {

// The calling thread called CoInitialize(Ex) more often than CoUninitialize.
bool ThreadInitialised();

}  // namespace sim::com
