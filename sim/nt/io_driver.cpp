// Driver objects and file objects, as the loader and the file layer make them.
#include <cstdlib>
#include <memory>

#include "bugcheck.h"
#include "io_manager.h"
#include "km/bugcheck.h"
#include "object.h"
#include "pnp_manager.h"

namespace sim::nt {
namespace {

// Windows fills every major function that DriverEntry leaves alone with a
// routine that fails the request.
NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // The status is repeated as a constant because the IRP may already be freed once
    // IoCompleteRequest returns.
    return STATUS_INVALID_DEVICE_REQUEST;
}

// One allocation keeps the driver object, its extension and the text their UNICODE_STRINGs point
// into, so all of them live and go together. The strings must not change once SetString has run,
// as a reallocation would leave the pointers dangling.
struct DriverBlock {
    DRIVER_OBJECT driver{};
    DRIVER_EXTENSION extension{};
    std::u16string name;
    std::u16string service;
};

struct FileBlock {
    FILE_OBJECT file{};
    std::u16string name;
};

// Borrows the text without copying it. Lengths count bytes and leave out the terminator: the 11
// characters of \Driver\abc give 22, and the text must stay below 32768 characters to fit USHORT.
void SetString(UNICODE_STRING& string, std::u16string& text) {
    string.Buffer = text.data();
    string.Length = USHORT(text.size() * sizeof(WCHAR));
    string.MaximumLength = string.Length;
}

}  // namespace

PDRIVER_OBJECT CreateDriverObject(const std::u16string& service_name) {
    auto* block = new DriverBlock;
    block->service = service_name;
    block->name = u"\\Driver\\" + service_name;
    PDRIVER_OBJECT driver = &block->driver;
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = CSHORT(sizeof(DRIVER_OBJECT));
    driver->DriverExtension = &block->extension;
    block->extension.DriverObject = driver;
    SetString(driver->DriverName, block->name);
    SetString(block->extension.ServiceKeyName, block->service);
    for (auto& dispatch : driver->MajorFunction) dispatch = InvalidDeviceRequest;
    static_assert(offsetof(DriverBlock, driver) == 0);
    ObRegisterObject(driver, "Driver", [block] { delete block; });
    return driver;
}

// Devices must go first, since IofCallDriver reaches the dispatch table through the device's
// DriverObject pointer.
void DeleteDriverObject(PDRIVER_OBJECT driver) {
    RequireNonNull(driver, "DeleteDriverObject", "driver");
    if (driver->DeviceObject)
        BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "DRIVER_UNLOADED_WITH_DEVICES",
                 "a driver object deleted while it still owns devices", ULONG_PTR(driver),
                 ULONG_PTR(driver->DeviceObject));
    ObDereferenceObject(driver);
}

namespace {

PFILE_OBJECT NewFileObject(PDEVICE_OBJECT device, PFILE_OBJECT related, const std::u16string& file_name) {
    // The file holds its device and related file until its own cleanup runs, which gives both
    // references back.
    ObReferenceObject(device);
    if (related) ObReferenceObject(related);
    auto* block = new FileBlock;
    block->name = file_name;
    PFILE_OBJECT file = &block->file;
    file->Type = IO_TYPE_FILE;
    file->Size = CSHORT(sizeof(FILE_OBJECT));
    file->DeviceObject = device;
    file->RelatedFileObject = related;
    SetString(file->FileName, block->name);
    PnpFileOpened(device);
    // The pointers are captured by value, so they stay usable after the block is deleted. The
    // device reference goes last because PnpFileGone still needs the device.
    ObRegisterObject(file, "File", [block, device, related] {
        delete block;
        if (related) ObDereferenceObject(related);
        // A surprise-removed device is removed once its last file is gone.
        PnpFileGone(device);
        ObDereferenceObject(device);
    });
    return file;
}

}  // namespace

PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, const std::u16string& file_name) {
    RequireNonNull(device, "CreateFileObject", "device");
    return NewFileObject(device, nullptr, file_name);
}

PFILE_OBJECT CreateRelatedFileObject(PFILE_OBJECT related, const std::u16string& file_name) {
    RequireNonNull(related, "CreateRelatedFileObject", "related");
    // Taking the device from the related file keeps both on one device.
    return NewFileObject(related->DeviceObject, related, file_name);
}

}  // namespace sim::nt
