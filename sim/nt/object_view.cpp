// Test view of kernel objects, over the object manager, the dispatcher and
// the I/O manager's namespace.
#include "control/objects.h"

#include "dispatcher.h"
#include "io_manager.h"
#include "object.h"

namespace sim {

LONG_PTR ObjectReferenceCount(const void* object) { return nt::ObReferenceCount(object); }
bool IsKernelObject(const void* object) { return nt::ObIsObject(object); }
size_t WaiterCount(const DISPATCHER_HEADER& object) { return nt::WaiterCount(object); }
PDEVICE_OBJECT DeviceByName(const std::u16string& name) { return nt::LookupDeviceByName(name); }
PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device) { return nt::LowerDevice(device); }

}  // namespace sim
