#pragma once
// Inside the stand-in: the handle tables of user processes. Each process has
// its own table (handle values 4, 8, 12, ... as on Windows; a value means
// nothing in another process). The objects are the user-mode layer's files
// and events; the table only counts and finds them. Handles are not
// duplicated, so closing a handle closes the last handle of its object.
#include <memory>

#include "km/memory.h"

namespace sim::nt {

struct ProcessObject {
    virtual ~ProcessObject() = default;
    virtual const char* TypeName() const = 0;
    // The process is ending: stop what its threads started on the object
    // (cancel their requests). PASSIVE_LEVEL, in the process's context.
    virtual void RunDown() {}
    // Its handle was closed. PASSIVE_LEVEL, in the closing process's context.
    virtual void Closed() {}
};

// Null when the process has ended.
HANDLE InsertProcessHandle(PEPROCESS process, std::shared_ptr<ProcessObject> object);
std::shared_ptr<ProcessObject> LookupProcessHandle(PEPROCESS process, HANDLE handle);
template <class T>
std::shared_ptr<T> LookupProcessHandleAs(PEPROCESS process, HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupProcessHandle(process, handle));
}
// Takes the handle out of the table; the caller calls Closed(). Null when
// the handle is not open in the process.
std::shared_ptr<ProcessObject> RemoveProcessHandle(PEPROCESS process, HANDLE handle);

// The end of a process: every object is run down, then every handle closed,
// in the process's context. PASSIVE_LEVEL.
void CloseProcessHandles(PEPROCESS process);

}  // namespace sim::nt
