#pragma once
// Inside the stand-in: the I/O manager's own services for the loader, the
// user-mode file layer and tests.
#include <string>

#include "km/io.h"
#include "nt/exported.h"
#include "ntstatus.h"

namespace sim::nt {

// A driver object named "\Driver\<service>", with its extension and every
// major function answering STATUS_INVALID_DEVICE_REQUEST, as the I/O manager
// prepares it before DriverEntry. Registered with the object manager; freed
// by DeleteDriverObject. Exported, as CreateFileObject: tests stand in for
// the loader and the file layer with them.
SIM_EXPORTED PDRIVER_OBJECT CreateDriverObject(const std::u16string& service_name);
SIM_EXPORTED void DeleteDriverObject(PDRIVER_OBJECT driver);

// A file object opened on `device` with the name below it; it references the
// device. Dropped with ObDereferenceObject.
SIM_EXPORTED PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, const std::u16string& file_name);
// A file object opened relative to `related` (on its device, with
// RelatedFileObject set and referenced until this one goes), the name below
// it as given.
PFILE_OBJECT CreateRelatedFileObject(PFILE_OBJECT related, const std::u16string& file_name);

// The device a name in the object namespace resolves to, following symbolic
// links ("\DosDevices\X" and "\??\X" are one name); null when none.
PDEVICE_OBJECT LookupDeviceByName(const std::u16string& name);

// The device directly below `device` in its stack, or null.
PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device);

}  // namespace sim::nt
