/*
 * Puts a fake driver at each end of a device stack, so that a test can send requests through the
 * port-class framework and see what reaches the bus below it. Send builds a request and waits for
 * it; what the framework passes down arrives in the Bus functions, which log it and answer as the
 * fixture's Bus says. SetUp prepares both drivers, AddDevice makes the device to send to, and
 * Start needs that device. The fakes write to one shared log, cleared at the start of each case,
 * so the order of events across them can be compared. The framework's callbacks find the running
 * case through a static pointer, so one fixture can be live at a time.
 */
#pragma once
// A fake bus driver with one physical device object and a fake adapter
// driver over the port-class framework, for the framework's tests.
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/pool.h"
#include "control/portcls.h"
#include "nt/io_manager.h"
#include "portcls.h"
#include "support/test_support.h"

namespace pctest {

// What the fake bus, the fake adapter and the fake COM objects did, in order.
inline std::vector<std::string> g_log;

// Zero prints as "0" without a prefix, and 27 as "0x1b". The longest 32-bit value takes ten
// characters and the terminator, which fits the buffer.
inline std::string Hex(ULONG value) {
    char text[16];
    std::snprintf(text, sizeof text, "%#x", value);
    return text;
}

// ---- Kernel-COM fakes (plain memory, so they never show in pool) ----------

// An object with nothing but IUnknown; it logs its releases.
class FakeUnknown : public IUnknown {
public:
    explicit FakeUnknown(std::string name = "unknown") : name_(std::move(name)) {}
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID id, PVOID* object) override {
        if (id == IID_IUnknown) {
            // By the rules of COM the pointer handed out carries a reference of its own, which the
            // caller must release.
            AddRef();
            *object = static_cast<IUnknown*>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        // A test can set this status to see which failure the caller passes on.
        return query_failure;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    // Reaching zero deletes nothing, so a test can still read the count after the last release,
    // and the object's lifetime stays with the test.
    ULONG STDMETHODCALLTYPE Release() override {
        g_log.push_back("release " + name_);
        return --references;
    }
    // Starts at one, the reference the creator holds.
    ULONG references = 1;
    NTSTATUS query_failure = STATUS_INVALID_PARAMETER;

private:
    std::string name_;
};

// Answers for the power interface as well as IUnknown, and logs the state changes it is told or
// asked about. Unlike FakeUnknown it keeps its releases out of the log, where they would mix with
// the power events.
class FakePowerManagement : public IAdapterPowerManagement {
public:
    explicit FakePowerManagement(std::string name = "power") : name_(std::move(name)) {}
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID id, PVOID* object) override {
        if (id == IID_IUnknown || id == IID_IAdapterPowerManagement) {
            AddRef();
            *object = static_cast<IAdapterPowerManagement*>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    void STDMETHODCALLTYPE PowerChangeState(POWER_STATE state) override {
        // The enumeration starts with an unspecified state at 0, so PowerDeviceD0 is 1 and the
        // number logged is one less: PowerDeviceD3, which is 4, gives "D3".
        g_log.push_back(name_ + " change D" + std::to_string(int(state.DeviceState) - 1));
    }
    NTSTATUS STDMETHODCALLTYPE QueryPowerChangeState(POWER_STATE state) override {
        g_log.push_back(name_ + " query D" + std::to_string(int(state.DeviceState) - 1));
        // Set to a failure, this makes the adapter refuse the change it is asked about.
        return query_answer;
    }
    NTSTATUS STDMETHODCALLTYPE QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }
    ULONG references = 1;
    NTSTATUS query_answer = STATUS_SUCCESS;

private:
    std::string name_;
};

// ---- Resource lists --------------------------------------------------------

inline CM_PARTIAL_RESOURCE_DESCRIPTOR Memory(LONGLONG start, ULONG length) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
    descriptor.Type = CmResourceTypeMemory;
    descriptor.ShareDisposition = CmResourceShareDeviceExclusive;
    descriptor.u.Memory.Start.QuadPart = start;
    descriptor.u.Memory.Length = length;
    return descriptor;
}

inline CM_PARTIAL_RESOURCE_DESCRIPTOR Interrupt(ULONG level, ULONG vector) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
    descriptor.Type = CmResourceTypeInterrupt;
    descriptor.ShareDisposition = CmResourceShareShared;
    descriptor.u.Interrupt.Level = level;
    descriptor.u.Interrupt.Vector = vector;
    // A mask of processors: bit 0 is the first one.
    descriptor.u.Interrupt.Affinity = 1;
    return descriptor;
}

// A resource list of full descriptors laid out one after the other, each
// with its partial descriptors.
class ResourceListBuffer {
public:
    // Sizes are added up first and the list is written afterwards, since the storage must not move
    // while pointers into it are in use. One full descriptor with two partials takes the list's
    // header, one full header and two partial descriptors.
    explicit ResourceListBuffer(const std::vector<std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>>& full) {
        size_t size = offsetof(CM_RESOURCE_LIST, List);
        for (const auto& partials : full)
            size += offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors) +
                    partials.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
        size_ = size;
        // Words of eight bytes keep the structures aligned. The extra CM_RESOURCE_LIST leaves room
        // for the one-element arrays the types declare, even when the list is empty. The division
        // rounds down and the 1 makes up for it: 60 bytes need 60 / 8 + 1 = 8 words.
        storage_.assign((size + sizeof(CM_RESOURCE_LIST)) / 8 + 1, 0);
        auto* bytes = reinterpret_cast<UCHAR*>(storage_.data());
        List()->Count = ULONG(full.size());
        size_t offset = offsetof(CM_RESOURCE_LIST, List);
        for (const auto& partials : full) {
            // Full descriptors vary in length with their partials, so indexing List would miss the
            // second one; the running offset finds it.
            auto* descriptor = reinterpret_cast<CM_FULL_RESOURCE_DESCRIPTOR*>(bytes + offset);
            descriptor->InterfaceType = PCIBus;
            descriptor->PartialResourceList.Version = 1;
            descriptor->PartialResourceList.Revision = 1;
            descriptor->PartialResourceList.Count = ULONG(partials.size());
            offset += offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors);
            for (const auto& partial : partials) {
                std::memcpy(bytes + offset, &partial, sizeof partial);
                offset += sizeof partial;
            }
        }
    }
    PCM_RESOURCE_LIST List() { return reinterpret_cast<PCM_RESOURCE_LIST>(storage_.data()); }
    // The exact length of the list, without the spare room in the storage.
    size_t Size() const { return size_; }

private:
    std::vector<uint64_t> storage_;
    size_t size_;
};

// ---- The fake bus driver ---------------------------------------------------

// How the physical device object answers.
struct Bus {
    std::array<NTSTATUS, 0x20> pnp_status{};  // per minor; STATUS_SUCCESS unless set
    NTSTATUS power_status = STATUS_SUCCESS;
    bool complete_start_later = false;  // pend the start, complete it from another thread
    std::thread completer;
    std::vector<UCHAR> config_bytes;  // what IRP_MN_READ_CONFIG reads
};

// The device extension holds only a pointer. The Bus itself has a thread and a vector, which need
// their constructors run, and it belongs to the fixture.
inline Bus& BusOf(PDEVICE_OBJECT pdo) { return **static_cast<Bus**>(pdo->DeviceExtension); }

// The status goes into the request before it is completed, because afterwards the sender may
// already have freed it. The return value comes from the argument for the same reason.
inline NTSTATUS Finish(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline NTSTATUS NTAPI BusPnp(PDEVICE_OBJECT pdo, PIRP irp) {
    Bus& bus = BusOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    g_log.push_back("bus pnp " + Hex(stack->MinorFunction));
    // The remainder keeps the index within the 32 entries.
    const NTSTATUS status = bus.pnp_status[stack->MinorFunction % bus.pnp_status.size()];
    if (stack->MinorFunction == IRP_MN_START_DEVICE && bus.complete_start_later) {
        // Must come before the thread starts: once the request is completed its stack location may
        // no longer be touched. Marking it pending also goes together with returning
        // STATUS_PENDING below.
        IoMarkIrpPending(irp);
        // The lambda copies the request and the status, since this call returns before it runs.
        // The thread is joined in TearDown; pending a second start before a join would end the
        // program, as a joinable std::thread cannot be assigned to.
        bus.completer = std::thread([irp, status] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Finish(irp, status);
        });
        return STATUS_PENDING;
    }
    if (stack->MinorFunction == IRP_MN_READ_CONFIG) {
        auto& config = stack->Parameters.ReadWriteConfig;
        // Copies no further than the bytes the test supplied. With 4 bytes set, a read of 4 at
        // offset 2 fills the first two bytes of the buffer and leaves the rest as it was.
        for (ULONG i = 0; i < config.Length && config.Offset + i < bus.config_bytes.size(); ++i)
            static_cast<UCHAR*>(config.Buffer)[i] = bus.config_bytes[config.Offset + i];
        irp->IoStatus.Information = config.Length;
    }
    return Finish(irp, status);
}

inline NTSTATUS NTAPI BusPower(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The type and the state of a power request lie where Argument2 and Argument3 do; SendPower
    // fills the same two places.
    const auto type = ULONG_PTR(stack->Parameters.Others.Argument2);
    const auto state = ULONG_PTR(stack->Parameters.Others.Argument3);
    // Both enumerations start with an unspecified state, hence the minus one: PowerDeviceD3 is 4
    // and logs "D3", PowerSystemWorking is 1 and logs "S0".
    g_log.push_back("bus power " + Hex(stack->MinorFunction) + (type == DevicePowerState ? " D" : " S") +
                    std::to_string(long(state) - 1));
    return Finish(irp, BusOf(pdo).power_status);
}

inline NTSTATUS NTAPI BusOther(PDEVICE_OBJECT, PIRP irp) {
    g_log.push_back("bus major " + Hex(IoGetCurrentIrpStackLocation(irp)->MajorFunction));
    return Finish(irp, STATUS_SUCCESS);
}

// ---- Requests --------------------------------------------------------------

inline NTSTATUS NTAPI SignalOriginator(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops the completion here, so the I/O manager leaves the request alone and Send can still
    // read its status and free it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a request prepared by `prepare` (on the first stack location) to
// the device and waits for it; its final status.
inline NTSTATUS Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                     const std::function<void(PIO_STACK_LOCATION)>& prepare = {}) {
    // One stack location for each driver from this device down.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    // A plug and play or power request that no driver handles keeps this status, so the sender can
    // tell it from one that was answered.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    if (prepare) prepare(next);
    // The event lives in this call's frame, so Send may not return before the completion routine
    // has signalled it.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The three TRUEs run the routine on success, on error and on cancellation, so the wait below
    // ends however the request does.
    IoSetCompletionRoutine(irp, SignalOriginator, &done, TRUE, TRUE, TRUE);
    // The returned value only decides whether to wait. The result is read from the request, as a
    // pended one gets its real status later.
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

inline NTSTATUS SendPower(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE_TYPE type, ULONG state) {
    return Send(device, IRP_MJ_POWER, minor, [&](PIO_STACK_LOCATION stack) {
        stack->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(ULONG_PTR(type));
        stack->Parameters.Others.Argument3 = reinterpret_cast<PVOID>(ULONG_PTR(state));
    });
}

// ---- The fixture -----------------------------------------------------------

// A bus with one physical device object and an adapter driver initialised
// over the framework. AddDevice makes the functional device object with the
// fixture's settings; the start routine runs `on_start` and answers
// `start_status`. Every case ends with no pool outstanding.
class PortClassTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.clear();
        // Set before any driver is initialised, since the adapter's static callbacks reach the
        // case's settings through it.
        current_ = this;
        bus_driver_ = sim::nt::CreateDriverObject(u"pctestbus");
        bus_driver_->MajorFunction[IRP_MJ_PNP] = BusPnp;
        bus_driver_->MajorFunction[IRP_MJ_POWER] = BusPower;
        bus_driver_->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = BusOther;
        ASSERT_EQ(IoCreateDevice(bus_driver_, sizeof(Bus*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_),
                  STATUS_SUCCESS);
        *static_cast<Bus**>(pdo_->DeviceExtension) = &bus_;
        // IoCreateDevice leaves this flag set, and the device has to be past its initialisation
        // before another can attach above it.
        pdo_->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);

        driver_ = sim::nt::CreateDriverObject(u"pctestadapter");
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\pctestadapter");
        ASSERT_EQ(PcInitializeAdapterDriver(driver_, &path, AdapterAddDevice), STATUS_SUCCESS);
    }

    void TearDown() override {
        // Joined first, so that a start completed late is finished with before the devices go;
        // destroying a joinable thread would also end the program.
        if (bus_.completer.joinable()) bus_.completer.join();
        // A case may have removed the device itself and left the pointer behind, so the framework
        // is asked whether it still is one of its devices.
        if (sim::portcls::IsAdapterDevice(fdo_)) Send(fdo_, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
        while (driver_->DeviceObject) IoDeleteDevice(driver_->DeviceObject);
        if (pdo_) IoDeleteDevice(pdo_);
        sim::nt::DeleteDriverObject(driver_);
        sim::nt::DeleteDriverObject(bus_driver_);
        // Checked after the devices and drivers are gone, so what is still reported was left by
        // the case or by the framework.
        EXPECT_EQ(sim::PoolLeakReport(), "");
        current_ = nullptr;
    }

    // Calls the routine the framework put in the driver extension, as the plug and play manager
    // would. IoCreateDevice links the newest device at the head of the driver's list, which is
    // where the new one is found; a failure leaves fdo_ null.
    NTSTATUS AddDevice() {
        const NTSTATUS status = driver_->DriverExtension->AddDevice(driver_, pdo_);
        fdo_ = NT_SUCCESS(status) ? driver_->DeviceObject : nullptr;
        return status;
    }
    NTSTATUS Start() {
        return Send(fdo_, IRP_MJ_PNP, IRP_MN_START_DEVICE, [this](PIO_STACK_LOCATION stack) {
            stack->Parameters.StartDevice.AllocatedResources = raw_.List();
            stack->Parameters.StartDevice.AllocatedResourcesTranslated = translated_.List();
        });
    }
    NTSTATUS Remove() { return Send(fdo_, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE); }
    // Adds and starts; fails the case when either fails.
    void AddAndStart() {
        ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
        ASSERT_EQ(Start(), STATUS_SUCCESS);
    }

    // This and the extension size are read when AddDevice runs, the start status and on_start_
    // only when the device starts, so each must be set before that step.
    ULONG max_objects_ = 4;
    ULONG extension_size_ = 0;
    NTSTATUS start_status_ = STATUS_SUCCESS;
    std::function<void(PDEVICE_OBJECT, PRESOURCELIST)> on_start_;
    // One full descriptor with two partial ones: the inner braces hold the partials, the next the
    // list of full descriptors.
    ResourceListBuffer raw_{{{Memory(0xF0000000, 0x9000), Interrupt(11, 11)}}};
    // The memory is the same as in the raw list but the interrupt is not, so a test can tell which
    // of the two lists was used.
    ResourceListBuffer translated_{{{Memory(0xF0000000, 0x9000), Interrupt(8, 0x51)}}};

    Bus bus_;
    PDRIVER_OBJECT bus_driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;

private:
    static NTSTATUS NTAPI AdapterAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
        return PcAddAdapterDevice(driver, pdo, AdapterStart, current_->max_objects_, current_->extension_size_);
    }
    static NTSTATUS NTAPI AdapterStart(PDEVICE_OBJECT fdo, PIRP, PRESOURCELIST resources) {
        // Logged before on_start_ runs, so it precedes whatever that function logs.
        g_log.push_back("adapter start");
        if (current_->on_start_) current_->on_start_(fdo, resources);
        return current_->start_status_;
    }
    static inline PortClassTest* current_ = nullptr;
};

}  // namespace pctest
