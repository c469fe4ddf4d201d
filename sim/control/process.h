#pragma once
// Simulated processes, as tests and the machine drive them.
#include <cstddef>
#include <string>
#include <vector>

#include "km/memory.h"

namespace sim {

// A new user process with an empty address space (referenced once for the
// caller; EndProcess drops that reference).
PEPROCESS CreateProcess(const std::string& name);
// Ends a process: unmaps every view left in it and drops the creator's
// reference. The object stays valid while others hold references.
void EndProcess(PEPROCESS process);
PEPROCESS SystemProcess();
std::string ProcessName(PEPROCESS process);
bool ProcessHasEnded(PEPROCESS process);

// Makes `process` the calling thread's own process while the scope lives
// (as a thread of that process calling into the kernel).
class ProcessScope {
public:
    explicit ProcessScope(PEPROCESS process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    PEPROCESS saved_;
};

struct UserView {
    void* address;       // page-aligned base of the view in the process
    size_t length;       // bytes, whole pages
    ULONG protection;    // PAGE_READONLY or PAGE_READWRITE
    ULONGLONG physical;  // bus address of the first page
};
std::vector<UserView> ProcessViews(PEPROCESS process);

// The bus address of kernel memory and back (null when not in the arena).
ULONGLONG PhysicalAddressOf(const void* kernel_address);
void* KernelAddressOfPhysical(ULONGLONG physical, size_t length);

}  // namespace sim
