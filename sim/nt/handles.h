#pragma once
// Inside the stand-in: the kernel handle table (registry keys, sections).
#include <memory>

#include "ntdef.h"

namespace sim::nt {

struct HandleObject {
    virtual ~HandleObject() = default;
    virtual const char* TypeName() const = 0;
};

HANDLE InsertHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
// False when the handle is not open.
bool RemoveHandle(HANDLE handle);
size_t OpenHandleCount();

}  // namespace sim::nt
