#pragma once
// A small function driver and a small PCI function for the tests of the PCI
// bus, the PnP manager, device interfaces and requests from files.
//
// The driver ("fakefn", loaded as a builtin) attaches one FDO per device in
// AddDevice, records every request it sees in a log, forwards PnP requests
// to the bus driver below, and behaves as the fixture's `behaviour` says:
// it may refuse queries, fail its start, pend it, or leak its FDO at
// removal. Its file requests: create records the file name (and refuses
// "\refuse"); a buffered device control adds one to every input byte (and returns
// as many as fit the output), a
// neither one writes the input length into the output; cleanup and close
// succeed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/pnp.h"
#include "control/pool.h"
#include "control/registry.h"
#include "wdm.h"

namespace fake {

constexpr char16_t kService[] = u"fakefn";
constexpr char kServiceKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\fakefn";
constexpr ULONG kIoctlBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kIoctlNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kIoctlPended = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);

enum class Leak { kNone, kAttached, kUndeleted };

struct Behaviour {
    NTSTATUS add_status = STATUS_SUCCESS;
    bool attach_on_failed_add = false;  // a failed AddDevice that leaves its FDO attached
    NTSTATUS start_status = STATUS_SUCCESS;
    bool pend_start = false;  // completes the start later, from another thread
    NTSTATUS query_stop_status = STATUS_SUCCESS;
    NTSTATUS query_remove_status = STATUS_SUCCESS;
    Leak leak = Leak::kNone;
};

struct Fdo {
    PDEVICE_OBJECT lower;
};

// What the driver saw.
struct Seen {
    std::vector<std::string> log;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw, translated;
    bool start_lists_present = false;
    std::u16string file_name;
    PDEVICE_OBJECT file_device = nullptr;
    KPROCESSOR_MODE requestor_mode = UserMode;
};

inline Behaviour behaviour;
inline Seen seen;
inline std::thread completer;  // completes pended requests
inline PDEVICE_OBJECT leaked_fdo = nullptr;

inline const char* MinorName(UCHAR minor) {
    switch (minor) {
    case IRP_MN_START_DEVICE: return "start";
    case IRP_MN_QUERY_REMOVE_DEVICE: return "query-remove";
    case IRP_MN_REMOVE_DEVICE: return "remove";
    case IRP_MN_CANCEL_REMOVE_DEVICE: return "cancel-remove";
    case IRP_MN_STOP_DEVICE: return "stop";
    case IRP_MN_QUERY_STOP_DEVICE: return "query-stop";
    case IRP_MN_CANCEL_STOP_DEVICE: return "cancel-stop";
    case IRP_MN_READ_CONFIG: return "read-config";
    case IRP_MN_WRITE_CONFIG: return "write-config";
    case IRP_MN_SURPRISE_REMOVAL: return "surprise-removal";
    default: return "other";
    }
}

inline std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> Descriptors(const CM_RESOURCE_LIST* list) {
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> out;
    if (!list || list->Count == 0) return out;
    const CM_PARTIAL_RESOURCE_LIST& partial = list->List[0].PartialResourceList;
    for (ULONG i = 0; i < partial.Count; ++i) out.push_back(partial.PartialDescriptors[i]);
    return out;
}

inline NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS NTAPI SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits for the bus driver's answer; the IRP is
// the caller's again afterwards.
inline NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

inline NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

inline NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    PDEVICE_OBJECT lower = static_cast<Fdo*>(device->DeviceExtension)->lower;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    seen.log.push_back(MinorName(stack->MinorFunction));
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        seen.start_lists_present = stack->Parameters.StartDevice.AllocatedResources &&
                                   stack->Parameters.StartDevice.AllocatedResourcesTranslated;
        seen.raw = Descriptors(stack->Parameters.StartDevice.AllocatedResources);
        seen.translated = Descriptors(stack->Parameters.StartDevice.AllocatedResourcesTranslated);
        NTSTATUS status = ForwardAndWait(lower, irp);
        if (NT_SUCCESS(status)) status = behaviour.start_status;
        if (!behaviour.pend_start) return Finish(irp, status);
        IoMarkIrpPending(irp);
        completer = std::thread([irp, status] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Finish(irp, status);
        });
        return STATUS_PENDING;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
        if (!NT_SUCCESS(behaviour.query_stop_status)) return Finish(irp, behaviour.query_stop_status);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(lower, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (!NT_SUCCESS(behaviour.query_remove_status)) return Finish(irp, behaviour.query_remove_status);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(lower, irp);
    case IRP_MN_REMOVE_DEVICE: {
        irp->IoStatus.Status = STATUS_SUCCESS;
        const NTSTATUS status = PassDown(lower, irp);
        if (behaviour.leak != Leak::kAttached) IoDetachDevice(lower);
        if (behaviour.leak == Leak::kNone)
            IoDeleteDevice(device);
        else
            leaked_fdo = device;
        return status;
    }
    default: return PassDown(lower, irp);
    }
}

inline NTSTATUS NTAPI DispatchFile(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: {
        const UNICODE_STRING& name = stack->FileObject->FileName;
        seen.file_name.assign(name.Buffer, name.Length / sizeof(WCHAR));
        seen.file_device = stack->FileObject->DeviceObject;
        seen.requestor_mode = irp->RequestorMode;
        seen.log.push_back("create");
        return Finish(irp, seen.file_name == u"\\refuse" ? STATUS_ACCESS_DENIED : STATUS_SUCCESS);
    }
    case IRP_MJ_CLEANUP: seen.log.push_back("cleanup"); return Finish(irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE: seen.log.push_back("close"); return Finish(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL: break;
    default: return Finish(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    seen.log.push_back("device-control");
    const auto& control = stack->Parameters.DeviceIoControl;
    if (stack->FileObject == nullptr) return Finish(irp, STATUS_INVALID_HANDLE);
    switch (control.IoControlCode) {
    case kIoctlBuffered: {
        auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        for (ULONG i = 0; i < control.InputBufferLength; ++i) buffer[i] += 1;
        return Finish(irp, STATUS_SUCCESS, std::min(control.InputBufferLength, control.OutputBufferLength));
    }
    case kIoctlNeither: {
        if (control.OutputBufferLength < sizeof(ULONG)) return Finish(irp, STATUS_BUFFER_TOO_SMALL);
        std::memcpy(irp->UserBuffer, &control.InputBufferLength, sizeof(ULONG));
        return Finish(irp, STATUS_SUCCESS, sizeof(ULONG));
    }
    case kIoctlPended:
        IoMarkIrpPending(irp);
        completer = std::thread([irp] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer)[0] = 0x77;
            Finish(irp, STATUS_SUCCESS, 1);
        });
        return STATUS_PENDING;
    default: return Finish(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

inline NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Fdo), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    static_cast<Fdo*>(fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    if (NT_SUCCESS(behaviour.add_status)) return STATUS_SUCCESS;
    if (behaviour.attach_on_failed_add) {
        leaked_fdo = fdo;
    } else {
        IoDetachDevice(pdo);
        IoDeleteDevice(fdo);
    }
    return behaviour.add_status;
}

inline VOID NTAPI Unload(PDRIVER_OBJECT) {}

inline NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL})
        driver->MajorFunction[major] = DispatchFile;
    return STATUS_SUCCESS;
}

// A PCI function with a byte array for configuration space: BAR0 a 32-bit
// 4 KiB memory range, BAR1 none, BAR2/3 a 64-bit 1 MiB range above 4 GiB,
// BAR4 32 bytes of I/O ports, BAR5 none; interrupt line 0x0B on INTA#.
class FakeFunction : public sim::hw::PciDevice {
public:
    static constexpr uint32_t kBar0 = 0xFE000000, kBar0Size = 0x1000;
    static constexpr uint64_t kBar2 = 0x120000000ull, kBar2Size = 0x100000;
    static constexpr uint32_t kBar4 = 0xE000, kBar4Size = 0x20;
    static constexpr uint8_t kLine = 0x0B;

    FakeFunction() {
        Put(0x00, 0x1234, 2);       // vendor
        Put(0x02, 0xABCD, 2);       // device
        Put(0x08, 0x0401'0003, 4);  // class 04/01, interface 00, revision 03
        Put(0x10, kBar0, 4, ~(kBar0Size - 1));
        Put(0x18, uint32_t(kBar2) | 0x4, 4, uint32_t(~(kBar2Size - 1)));
        Put(0x1C, uint32_t(kBar2 >> 32), 4, 0xFFFFFFFF);
        Put(0x20, kBar4 | 0x1, 4, ~(kBar4Size - 1) & 0xFFFF);
        Put(0x2C, 0x5678, 2);  // subsystem vendor
        Put(0x2E, 0x9ABC, 2);  // subsystem
        Put(0x3C, kLine, 1, 0xFF);
        Put(0x3D, 1, 1);
    }
    uint32_t ReadConfig(uint32_t offset, void* buffer, uint32_t length) override {
        if (offset >= 256) return 0;
        length = std::min(length, 256 - offset);
        std::memcpy(buffer, bytes_ + offset, length);
        return length;
    }
    uint32_t WriteConfig(uint32_t offset, const void* buffer, uint32_t length) override {
        if (offset >= 256) return 0;
        length = std::min(length, 256 - offset);
        const auto* in = static_cast<const uint8_t*>(buffer);
        for (uint32_t i = 0; i < length; ++i) {
            const uint8_t mask = writable_[offset + i];
            bytes_[offset + i] = uint8_t((bytes_[offset + i] & ~mask) | (in[i] & mask));
        }
        return length;
    }
    uint32_t Read32(uint32_t offset) const {
        uint32_t value;
        std::memcpy(&value, bytes_ + offset, 4);
        return value;
    }

private:
    void Put(uint32_t offset, uint32_t value, unsigned size, uint32_t writable = 0) {
        for (unsigned i = 0; i < size; ++i) {
            bytes_[offset + i] = uint8_t(value >> (8 * i));
            writable_[offset + i] = uint8_t(writable >> (8 * i));
        }
    }
    uint8_t bytes_[256] = {};
    uint8_t writable_[256] = {};
};

// Each test starts from an empty registry and bus with the fake driver
// loaded, and must leave no pool behind.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override {
        sim::RegReset();
        sim::ResetPciBus();
        behaviour = {};
        seen = {};
        leaked_fdo = nullptr;
        pool_blocks_ = sim::PoolOutstanding().size();
        sim::RegSetDword(kServiceKey, "Type", 1);
        sim::SetBuiltinDriver(kService, DriverEntry);
        ASSERT_EQ(sim::LoadDriver(kService), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (completer.joinable()) completer.join();
        sim::ResetPciBus();
        EXPECT_EQ(sim::UnloadDriver(kService), STATUS_SUCCESS);
        sim::SetBuiltinDriver(kService, nullptr);
        sim::RegReset();
        EXPECT_EQ(sim::PoolOutstanding().size(), pool_blocks_) << sim::PoolLeakReport();
    }

    // A fake function plugged in and added: the FDO is on its PDO.
    sim::PciSlot PlugAndAdd(sim::PciInterrupt interrupt = {0x61, 9, 3}) {
        const sim::PciSlot slot = sim::PlugPciFunction(&function_, interrupt);
        EXPECT_EQ(sim::PnpAddDevice(slot, kService), STATUS_SUCCESS);
        return slot;
    }

    FakeFunction function_;
    size_t pool_blocks_ = 0;
};

}  // namespace fake
