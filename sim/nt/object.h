#pragma once
// Inside the stand-in: the object manager's reference counts. A kernel
// object joins by registering its address with one reference; the deleter
// runs when ObDereferenceObject drops the last one. Referencing an address
// that is not a registered object bug-checks.
#include <functional>

#include "ntdef.h"

namespace sim::nt {

void ObRegisterObject(void* object, const char* type_name, std::function<void()> deleter);
bool ObIsObject(const void* object);
// The object's reference count; 0 when it is not a registered object.
LONG_PTR ObReferenceCount(const void* object);

}  // namespace sim::nt
