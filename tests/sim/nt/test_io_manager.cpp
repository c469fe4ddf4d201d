// The I/O manager: device objects and their names, symbolic links, device
// stacks, IRPs through a stack with completion routines, cancellation,
// built device-control requests, and the completion rules it enforces.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/bugcheck.h"
#include "control/objects.h"
#include "nt/io_manager.h"
#include "support/test_support.h"
#include "wdm.h"

namespace {

// METHOD_BUFFERED makes the I/O manager carry both input and output through one system buffer, so
// Dispatch can edit the bytes in place and have them copied back to the caller.
constexpr ULONG kIoctlBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// METHOD_NEITHER hands the caller's own pointers through uncopied, so there is no system buffer to
// edit, and Dispatch leaves the data of this code alone.
constexpr ULONG kIoctlNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_NEITHER, FILE_ANY_ACCESS);

// What a test device does with a request.
enum class Role { Forward, Complete, Pend };

// Behaviour and state of one device, kept in its device extension. The kLower, kUpper and kPend
// templates fill it by position, so reordering or inserting fields changes their meaning without a
// compile error wherever the types still convert.
struct TestDevice {
    const char* name;
    Role role;
    NTSTATUS status;                // Complete: the final status
    ULONG_PTR information;          // Complete: the bytes returned
    BOOLEAN on_success, on_error;   // Forward: when its completion routine runs
    // STATUS_MORE_PROCESSING_REQUIRED stops the completion at this device; STATUS_SUCCESS lets it
    // go on upward.
    NTSTATUS completion_result;     // Forward: what its completion routine returns
    // Null leaves the pended IRP without a cancel routine, so it can be completed directly.
    PDRIVER_CANCEL cancel_routine;  // Pend: set before pending
    // The device this one was attached to, or null at the bottom of a stack. Forward sends to it,
    // and TearDown uses it to decide what to detach.
    PDEVICE_OBJECT lower;
    // The IRP held by Role::Pend. CancelPending clears it; a test that completes the IRP itself
    // leaves the old pointer here.
    PIRP pending;
    // Copied from the IRP inside the completion routine, because the flag belongs to that step of
    // the completion and can't be read back reliably later.
    BOOLEAN saw_pending_returned;
};

// One line for each dispatch, completion and cancel call, in the order they ran. Tests compare the
// whole sequence, so a new push_back in any of these routines changes the expected lists.
std::vector<std::string> g_log;

// Valid only for devices whose extension holds a TestDevice, as Create arranges; the 64-byte
// extensions in the naming test are never passed here.
TestDevice& Ext(PDEVICE_OBJECT device) { return *static_cast<TestDevice*>(device->DeviceExtension); }

// Finds its state through the context and not through the device, which lets it log a null device
// instead of crashing on it.
NTSTATUS NTAPI UpperCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto& self = *static_cast<TestDevice*>(context);
    g_log.push_back(std::string("completion ") + self.name + (device == nullptr ? " (no device)" : ""));
    self.saw_pending_returned = irp->PendingReturned;
    // Once a driver sets a completion routine, passing the pending mark up to its own stack
    // location is that routine's job. It is skipped when the routine keeps the IRP, since
    // completion then stops here.
    if (irp->PendingReturned && self.completion_result != STATUS_MORE_PROCESSING_REQUIRED) IoMarkIrpPending(irp);
    return self.completion_result;
}

// Serves every major function the fixture registers. Forward and Pend return from inside the
// switch; only Complete falls out of it to the code that fills the data and finishes the IRP.
NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto& self = Ext(device);
    g_log.push_back(std::string("dispatch ") + self.name);
    switch (self.role) {
    case Role::Forward:
        // The copy must come before IoSetCompletionRoutine: it resets the control flags of the
        // next location, so a routine set earlier would be lost.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, UpperCompletion, &self, self.on_success, self.on_error, TRUE);
        // The lower driver's status is returned unchanged, STATUS_PENDING included, which matches
        // the pending mark that UpperCompletion passes up.
        return IoCallDriver(self.lower, irp);
    case Role::Pend:
        self.pending = irp;
        if (self.cancel_routine) IoSetCancelRoutine(irp, self.cancel_routine);
        // A dispatch routine that returns STATUS_PENDING must also mark the IRP. This mark is what
        // UpperCompletion later sees as PendingReturned.
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    case Role::Complete: break;
    }
    auto* stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == kIoctlBuffered) {
        // Echo the input, each byte plus one.
        auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        // Input and output share this buffer, so {1, 2, 3, 4} becomes {2, 3, 4, 5} and is already
        // in place for the copy back.
        for (ULONG i = 0; i < stack->Parameters.DeviceIoControl.InputBufferLength; ++i) buffer[i] += 1;
    }
    // Fills the full requested length, even if Information reports fewer bytes. The null test
    // matters for IRPs from NewIrp, which are reads without a system buffer.
    if (stack->MajorFunction == IRP_MJ_READ && irp->AssociatedIrp.SystemBuffer)
        std::memset(irp->AssociatedIrp.SystemBuffer, 0x5A, stack->Parameters.Read.Length);
    // Both fields must be final before IoCompleteRequest, which hands them to the completion
    // routines and to the requester's status block.
    irp->IoStatus.Status = self.status;
    irp->IoStatus.Information = self.information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The status comes from the device and not from the IRP, which may already be freed once
    // IoCompleteRequest returns.
    return self.status;
}

// The originator's routine: takes the IRP back so the test can look at it.
NTSTATUS NTAPI OriginatorCompletion(PDEVICE_OBJECT device, PIRP, PVOID) {
    // The originator has no stack location of its own, so its routine is called with a null
    // device.
    g_log.push_back(std::string("completion originator") + (device == nullptr ? " (no device)" : ""));
    // Stops the I/O manager from finishing the IRP, so it stays allocated and each test that uses
    // NewIrp has to free it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Entered with the cancel spin lock held, as cancel routines are. It takes over the IRP from the
// pending device and completes it, which runs the routines of the drivers above.
VOID NTAPI CancelPending(PDEVICE_OBJECT device, PIRP irp) {
    g_log.push_back(std::string("cancel ") + Ext(device).name);
    Ext(device).pending = nullptr;
    // The lock goes first, back to the IRQL saved in the IRP. Completing under it would run the
    // upper completion routines at raised IRQL with a global lock held.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The result points at the text without copying it, so the text must outlive the string. The
// callers pass literals.
UNICODE_STRING Name(const char16_t* text) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text);
    return name;
}

// Gives each test a fresh driver object and removes whatever devices it made. Tests that need a
// stack use BuildStack, which records it for TearDown; tests that attach devices by hand must
// detach them by hand.
class IoManager : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.clear();
        driver_ = sim::nt::CreateDriverObject(u"iotest");
        // IRP_MJ_WRITE is absent on purpose of the synchronous request test, which expects a write
        // to fail without reaching Dispatch.
        for (UCHAR major : {IRP_MJ_READ, IRP_MJ_DEVICE_CONTROL, IRP_MJ_PNP}) driver_->MajorFunction[major] = Dispatch;
    }
    void TearDown() override {
        // Links are undone before any device is deleted, because deleting an attached device bug
        // checks. The walk goes from the top down.
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
            // IoDetachDevice takes the lower device of the pair, hence the stored pointer and not
            // *it. The bottom device has none.
            if (Ext(*it).lower) IoDetachDevice(Ext(*it).lower);
        }
        while (driver_->DeviceObject) IoDeleteDevice(driver_->DeviceObject);
        // Runs after the loop above has emptied the driver's device list; that loop ends because
        // each IoDeleteDevice takes its device off the list.
        sim::nt::DeleteDriverObject(driver_);
    }

    // Makes a device and copies the behaviour into its extension. Without a name, a null string
    // pointer is passed to IoCreateDevice and the device is unnamed.
    PDEVICE_OBJECT Create(const TestDevice& behaviour, const char16_t* name = nullptr) {
        UNICODE_STRING text = Name(name ? name : u"");
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(
            IoCreateDevice(driver_, sizeof(TestDevice), name ? &text : nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
            STATUS_SUCCESS);
        // A copy, so a test can change one device through Ext and leave the shared template as it
        // was.
        Ext(device) = behaviour;
        return device;
    }
    // Builds a stack bottom-up: each device is attached above the previous.
    void BuildStack(std::vector<TestDevice> rows) {
        for (auto& row : rows) {
            PDEVICE_OBJECT device = Create(row);
            // The new device goes onto the current top, so the device returned is the one directly
            // below it, where Forward must send its requests.
            if (!stack_.empty()) Ext(device).lower = IoAttachDeviceToDeviceStack(device, stack_.back());
            stack_.push_back(device);
        }
    }
    PDEVICE_OBJECT Top() { return stack_.back(); }
    // An IRP for the top of the stack, with the originator's routine set.
    PIRP NewIrp(UCHAR major = IRP_MJ_READ) {
        // One stack location for each device: with two devices attached the top has StackSize 2.
        PIRP irp = IoAllocateIrp(Top()->StackSize, FALSE);
        // The originator has no current location, so it fills the next one. IoCallDriver then
        // makes that the top device's current location.
        IoGetNextIrpStackLocation(irp)->MajorFunction = major;
        // Completion overwrites this, so a status that never got set would show up in the tests
        // that compare it.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        // The three flags cover success, error and cancel, so the originator gets the IRP back
        // however it ends.
        IoSetCompletionRoutine(irp, OriginatorCompletion, nullptr, TRUE, TRUE, TRUE);
        return irp;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<PDEVICE_OBJECT> stack_;  // bottom first
};

// Information is 4 while the callers' output buffers hold 8 bytes, which lets tests see that only
// the reported bytes are copied.
const TestDevice kLower{"lower", Role::Complete, STATUS_SUCCESS, 4, 0, 0, STATUS_SUCCESS, nullptr, nullptr, nullptr, 0};
// Status and information stay zero because a forwarding device takes the result from below.
const TestDevice kUpper{"upper", Role::Forward, 0, 0, TRUE, TRUE, STATUS_SUCCESS, nullptr, nullptr, nullptr, 0};
// Named "lower" like kLower, so the expected log lines read the same whichever one is at the
// bottom.
const TestDevice kPend{"lower", Role::Pend, 0, 0, 0, 0, STATUS_SUCCESS, nullptr, nullptr, nullptr, 0};

TEST_F(IoManager, CreateDeviceNamesAndExtension) {
    PDEVICE_OBJECT first = Create(kLower, u"\\Device\\IoTestA");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->StackSize, 1);
    EXPECT_EQ(first->DriverObject, driver_);
    // IoCreateDevice sets this flag and nothing in the fixture clears it.
    EXPECT_TRUE(first->Flags & DO_DEVICE_INITIALIZING) << std::hex << first->Flags;
    EXPECT_EQ(driver_->DeviceObject, first);

    struct Row {
        const char* label;
        const char16_t* name;  // null: unnamed
        NTSTATUS expected;
    };
    const Row rows[] = {
        {"the same name", u"\\Device\\IoTestA", STATUS_OBJECT_NAME_COLLISION},
        {"the same name in other case", u"\\DEVICE\\iotesta", STATUS_OBJECT_NAME_COLLISION},
        {"a relative name", u"IoTestB", STATUS_OBJECT_NAME_INVALID},
        {"another name", u"\\Device\\IoTestB", STATUS_SUCCESS},
        {"unnamed", nullptr, STATUS_SUCCESS},
        {"unnamed again", nullptr, STATUS_SUCCESS},
    };
    // The rows run in order against the device made above, which holds the first name throughout
    // the loop.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        UNICODE_STRING name = Name(row.name ? row.name : u"");
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS status =
            IoCreateDevice(driver_, 64, row.name ? &name : nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        EXPECT_EQ(status, row.expected) << std::hex << status;
        // The out pointer must stay null on failure, which the next line relies on to skip the
        // extension checks.
        EXPECT_EQ(device != nullptr, NT_SUCCESS(status));
        if (!device) continue;
        std::vector<UCHAR> zero(64, 0);
        EXPECT_EQ(std::memcmp(device->DeviceExtension, zero.data(), zero.size()), 0) << "extension not zeroed";
        EXPECT_EQ(driver_->DeviceObject, device) << "the newest device heads the driver's list";
    }

    // A deleted device frees its name, and a reference keeps it alive.
    ObReferenceObject(first);
    IoDeleteDevice(first);
    // Deletion drops the creation reference and leaves the one taken above, so the object is still
    // there to be examined.
    EXPECT_EQ(sim::ObjectReferenceCount(first), 1);
    // The device leaves the driver's list at deletion, without waiting for the last reference.
    for (PDEVICE_OBJECT d = driver_->DeviceObject; d; d = d->NextDevice) EXPECT_NE(d, first);
    // The old object is still referenced here, so this shows that the name is freed by the
    // deletion and not by the object's end.
    EXPECT_NE(Create(kLower, u"\\Device\\IoTestA"), nullptr);
    ObDereferenceObject(first);
    // Only the address is looked up; the object itself is gone after the last dereference.
    EXPECT_FALSE(sim::IsKernelObject(first));
}

TEST_F(IoManager, SymbolicLinksResolveToTheirDevice) {
    PDEVICE_OBJECT device = Create(kLower, u"\\Device\\IoTestLinked");
    UNICODE_STRING target = Name(u"\\Device\\IoTestLinked");
    UNICODE_STRING link = Name(u"\\DosDevices\\IoTestLinked");
    UNICODE_STRING same_link = Name(u"\\??\\IOTESTLINKED");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    EXPECT_EQ(sim::DeviceByName(u"\\??\\IoTestLinked"), device);

    struct Row {
        const char* label;
        NTSTATUS status;
        NTSTATUS expected;
    };
    // The calls run while this array is being initialised, in the order written, and the loop only
    // compares the results. Order matters: the collisions need the link in place, and the last row
    // needs the alias to have removed it.
    const Row rows[] = {
        {"link created twice", IoCreateSymbolicLink(&same_link, &target), STATUS_OBJECT_NAME_COLLISION},
        {"link over a device name", IoCreateSymbolicLink(&target, &target), STATUS_OBJECT_NAME_COLLISION},
        {"a device name is not a link", IoDeleteSymbolicLink(&target), STATUS_OBJECT_NAME_NOT_FOUND},
        {"delete through the alias", IoDeleteSymbolicLink(&same_link), STATUS_SUCCESS},
        {"delete again", IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.status, row.expected) << std::hex << row.status;
    }
    EXPECT_EQ(sim::DeviceByName(u"\\??\\IoTestLinked"), nullptr);
    // Removing the link must leave the device reachable under its own name.
    EXPECT_EQ(sim::DeviceByName(u"\\Device\\IoTestLinked"), device);
}

// These devices are not recorded in stack_, so the test has to undo both attachments before
// TearDown deletes them.
TEST_F(IoManager, AttachGoesToTheTopAndDetachUnlinks) {
    PDEVICE_OBJECT pdo = Create(kLower);
    PDEVICE_OBJECT fdo = Create(kLower);
    PDEVICE_OBJECT filter = Create(kLower);
    // An attached device takes one more location than the one below it, so this 2 gives 3 for fdo
    // and 4 for filter.
    pdo->StackSize = 2;  // as if a bus driver sat below it
    EXPECT_EQ(IoAttachDeviceToDeviceStack(fdo, pdo), pdo);
    // The target named is pdo, yet the return value is fdo, the device really attached to. A
    // driver must send requests to the returned device or it would skip fdo.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(filter, pdo), fdo) << "attaching to a stack lands on its top";
    EXPECT_EQ(fdo->StackSize, 3);
    EXPECT_EQ(filter->StackSize, 4);
    EXPECT_EQ(pdo->AttachedDevice, fdo);
    EXPECT_EQ(fdo->AttachedDevice, filter);
    EXPECT_EQ(sim::LowerDevice(filter), fdo);

    // Counts are compared with a starting value, since attachment may hold references of its own.
    const LONG_PTR before = sim::ObjectReferenceCount(filter);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    EXPECT_EQ(top, filter);
    EXPECT_EQ(sim::ObjectReferenceCount(filter), before + 1);
    ObDereferenceObject(top);

    // The argument is the lower device: this removes filter from above fdo and leaves fdo on pdo.
    IoDetachDevice(fdo);
    EXPECT_EQ(fdo->AttachedDevice, nullptr);
    EXPECT_EQ(sim::LowerDevice(filter), nullptr);
    top = IoGetAttachedDeviceReference(pdo);
    EXPECT_EQ(top, fdo);
    ObDereferenceObject(top);
    // Takes fdo off, so the same call on the next line finds nothing attached and breaks the rule.
    // It also leaves all three free to be deleted.
    IoDetachDevice(pdo);
    EXPECT_EQ(test::BugCheckRule([&] { IoDetachDevice(pdo); }), "IO_DETACH_NOT_ATTACHED");
}

TEST_F(IoManager, CompletionRoutinesRunUpTheStackInOrder) {
    struct Row {
        const char* label;
        NTSTATUS final_status;
        BOOLEAN on_success, on_error;
        std::vector<std::string> expected;
    };
    // The originator's routine is in both lists because NewIrp sets it for every outcome; only the
    // upper driver's flags vary.
    const std::vector<std::string> with_upper = {"dispatch upper", "dispatch lower", "completion upper",
                                                 "completion originator (no device)"};
    const std::vector<std::string> without_upper = {"dispatch upper", "dispatch lower",
                                                    "completion originator (no device)"};
    const Row rows[] = {
        {"success, routine on success", STATUS_SUCCESS, TRUE, FALSE, with_upper},
        {"success, routine on error only", STATUS_SUCCESS, FALSE, TRUE, without_upper},
        {"error, routine on error", STATUS_INVALID_PARAMETER, FALSE, TRUE, with_upper},
        {"error, routine on success only", STATUS_INVALID_PARAMETER, TRUE, FALSE, without_upper},
    };
    BuildStack({kLower, kUpper});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The stack is reused for all rows, so the log must be emptied for each one.
        g_log.clear();
        Ext(stack_[0]).status = row.final_status;
        Ext(Top()).on_success = row.on_success;
        Ext(Top()).on_error = row.on_error;
        PIRP irp = NewIrp();
        // Nothing pends here, so the final status comes straight back through both dispatch calls.
        EXPECT_EQ(IoCallDriver(Top(), irp), row.final_status);
        EXPECT_EQ(g_log, row.expected);
        EXPECT_EQ(irp->IoStatus.Status, row.final_status);
        EXPECT_EQ(irp->IoStatus.Information, 4u);
        // The location counts down as the IRP goes down and up again on completion. With two
        // devices it starts at 3, is 2 in upper and 1 in lower, and ends at 3.
        EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1) << "the IRP is back at the originator";
        IoFreeIrp(irp);
    }
}

TEST_F(IoManager, MoreProcessingRequiredStopsCompletionUntilCompletedAgain) {
    BuildStack({kPend, kUpper});
    // Makes the upper driver take the IRP back on its way up, while the lower one holds it
    // pending.
    Ext(Top()).completion_result = STATUS_MORE_PROCESSING_REQUIRED;
    PIRP irp = NewIrp();
    EXPECT_EQ(IoCallDriver(Top(), irp), STATUS_PENDING);
    PIRP pending = Ext(stack_[0]).pending;
    ASSERT_EQ(pending, irp);

    irp->IoStatus.Status = STATUS_SUCCESS;
    // Stands in for the lower driver. Completion starts at its location, runs the upper routine
    // and stops there, so the originator is not in the log yet.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(g_log, (std::vector<std::string>{"dispatch upper", "dispatch lower", "completion upper"}));
    EXPECT_TRUE(Ext(Top()).saw_pending_returned) << "the lower driver's pending reached the routine";
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, Top()) << "the upper driver owns the IRP again";

    // The upper driver finishes it: completion goes on from its location.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The second completion starts above the upper driver's own routine, so that routine does not
    // run again and only the originator's follows.
    EXPECT_EQ(g_log.back(), "completion originator (no device)");
    IoFreeIrp(irp);
}

TEST_F(IoManager, CompletionAndQueueingRulesBugCheck) {
    BuildStack({kPend, kUpper});
    struct Row {
        const char* label;
        // Receives an IRP that the lower device holds pending, and breaks one rule with it.
        std::function<void(PIRP)> misuse;
        const char* rule;
    };
    const Row rows[] = {
        {"completed twice",
         [](PIRP irp) {
             irp->IoStatus.Status = STATUS_SUCCESS;
             IoCompleteRequest(irp, IO_NO_INCREMENT);
             // The first call takes the IRP all the way to the originator, which keeps it
             // allocated; the second finds no stack location left to complete.
             IoCompleteRequest(irp, IO_NO_INCREMENT);
         },
         "MULTIPLE_IRP_COMPLETE_REQUESTS"},
        {"completed with STATUS_PENDING",
         [](PIRP irp) {
             // STATUS_PENDING is not a final status. The refused call leaves the IRP at the lower
             // device, to be finished after the check.
             irp->IoStatus.Status = STATUS_PENDING;
             IoCompleteRequest(irp, IO_NO_INCREMENT);
         },
         "IRP_COMPLETED_WITH_STATUS_PENDING"},
        {"sent again while pending", [this](PIRP irp) { IoCallDriver(Top(), irp); }, "IRP_QUEUED_TWICE"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Ext(Top()).completion_result = STATUS_SUCCESS;
        PIRP irp = NewIrp();
        ASSERT_EQ(IoCallDriver(Top(), irp), STATUS_PENDING);
        EXPECT_EQ(test::BugCheckRule([&] { row.misuse(irp); }), row.rule);
        // An IRP still at the lower device has location 1 with a StackCount of 2, while a fully
        // completed one has 3. Completing only the former avoids a second completion in the
        // "completed twice" row.
        if (irp->CurrentLocation <= irp->StackCount) {  // still pending below: finish it properly
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        IoFreeIrp(irp);
    }
    // A freed IRP completed late is a second completion too.
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoFreeIrp(irp);
    EXPECT_EQ(test::BugCheckRule([&] { IoCompleteRequest(irp, IO_NO_INCREMENT); }), "MULTIPLE_IRP_COMPLETE_REQUESTS");
}

TEST_F(IoManager, CancelRunsTheCancelRoutineOnce) {
    TestDevice pend = kPend;
    pend.cancel_routine = CancelPending;
    BuildStack({pend, kUpper});
    PIRP irp = NewIrp();
    ASSERT_EQ(IoCallDriver(Top(), irp), STATUS_PENDING);
    // A driver must clear its cancel routine before completing. The refused attempt leaves the IRP
    // pending with the routine still set, so the cancellation below can use it.
    EXPECT_EQ(test::BugCheckRule([&] {
                  irp->IoStatus.Status = STATUS_SUCCESS;
                  IoCompleteRequest(irp, IO_NO_INCREMENT);
              }),
              "IRP_COMPLETED_WITH_CANCEL_ROUTINE");

    // TRUE means a cancel routine was called. CancelPending completes the IRP inside this call, so
    // the full log can be checked right after it.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(g_log, (std::vector<std::string>{"dispatch upper", "dispatch lower", "cancel lower", "completion upper",
                                               "completion originator (no device)"}));
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_TRUE(irp->Cancel);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "the cancel spin lock was released";
    // The IRP can still be passed in because OriginatorCompletion kept it allocated. Its routine
    // was taken out by the first cancel, so this call has nothing to run.
    EXPECT_FALSE(IoCancelIrp(irp)) << "no cancel routine is left";
    IoFreeIrp(irp);
}

TEST_F(IoManager, DeviceControlRequestCompletesIntoTheCallersBlockAndEvent) {
    // The wait below has no timeout, so a completion that never signals the event would otherwise
    // hang the run.
    test::Watchdog watchdog(std::chrono::seconds(10));
    struct Row {
        const char* label;
        ULONG code;
        bool pend;  // completed later from another thread
    };
    const Row rows[] = {
        {"buffered, completed at once", kIoctlBuffered, false},
        {"buffered, pended and completed later", kIoctlBuffered, true},
        {"neither, completed at once", kIoctlNeither, false},
    };
    BuildStack({kLower, kUpper});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // One stack serves all rows; only the bottom device's role is switched.
        Ext(stack_[0]).role = row.pend ? Role::Pend : Role::Complete;
        UCHAR input[4] = {1, 2, 3, 4};
        UCHAR output[8] = {};
        KEVENT event;
        // A notification event stays signalled, so its state can still be read after completion.
        // The event, status block and output are locals that completion writes to, so each row
        // must see its request finish before leaving scope.
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // FALSE asks for an ordinary device-control request and not an internal one. The I/O
        // manager frees an IRP built this way on completion, so there is no IoFreeIrp here.
        PIRP irp = IoBuildDeviceIoControlRequest(row.code, Top(), input, sizeof input, output, sizeof output, FALSE,
                                                 &event, &iosb);
        ASSERT_NE(irp, nullptr);
        // The IRP must be inspected before it is sent, as it may be gone when IoCallDriver
        // returns.
        auto* next = IoGetNextIrpStackLocation(irp);
        EXPECT_EQ(next->MajorFunction, IRP_MJ_DEVICE_CONTROL);
        if (row.code == kIoctlNeither) {
            EXPECT_EQ(next->Parameters.DeviceIoControl.Type3InputBuffer, input);
            EXPECT_EQ(irp->UserBuffer, output);
        }
        NTSTATUS status = IoCallDriver(Top(), irp);
        std::thread completer;
        if (row.pend) {
            EXPECT_EQ(status, STATUS_PENDING);
            // Read before the thread starts, which then does the lower driver's work: it changes
            // the data, sets the result and completes.
            PIRP pending = Ext(stack_[0]).pending;
            completer = std::thread([pending] {
                // The delay gives the main thread time to reach its wait, though the result is the
                // same if completion comes first.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                auto* buffer = static_cast<UCHAR*>(pending->AssociatedIrp.SystemBuffer);
                for (int i = 0; i < 4; ++i) buffer[i] += 1;
                pending->IoStatus.Status = STATUS_SUCCESS;
                pending->IoStatus.Information = 4;
                IoCompleteRequest(pending, IO_NO_INCREMENT);
            });
            EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
            // A std::thread that is still joinable ends the program when destroyed. In the other
            // rows it was never started and needs no join.
            completer.join();
        } else {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(KeReadStateEvent(&event), 1) << "the event is signalled at completion";
        }
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 4u);
        // Information is 4, so four changed bytes arrive and the other four keep their initial
        // zeros.
        const UCHAR expected[8] = {2, 3, 4, 5, 0, 0, 0, 0};
        // Dispatch does not write through the raw pointers of the other code, so there is no
        // output to compare.
        if (row.code == kIoctlBuffered) {
            EXPECT_EQ(std::memcmp(output, expected, sizeof output), 0);
        }
    }
}

TEST_F(IoManager, SynchronousFsdRequestCompletesIntoTheCallersBlockAndEvent) {
    struct Row {
        const char* label;
        ULONG major;
        NTSTATUS expected;
        UCHAR expected_first_byte;  // of the caller's buffer afterwards
    };
    const Row rows[] = {
        {"PnP request, no buffer", IRP_MJ_PNP, STATUS_SUCCESS, 0},
        {"read on a buffered device copies back", IRP_MJ_READ, STATUS_SUCCESS, 0x5A},
        {"a major function the driver left alone", IRP_MJ_WRITE, STATUS_INVALID_DEVICE_REQUEST, 0},
    };
    BuildStack({kLower, kUpper});
    // The request is built for the top device, so its flag decides that a read gets a system
    // buffer. Without it, Dispatch would find none and skip the fill.
    Top()->Flags |= DO_BUFFERED_IO;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        UCHAR buffer[8] = {};
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // Starts as STATUS_PENDING so that a status block completion never wrote can't pass as
        // success.
        iosb.Status = STATUS_PENDING;
        PIRP irp = IoBuildSynchronousFsdRequest(row.major, Top(), buffer, sizeof buffer, nullptr, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, row.major);
        // Reads and PnP requests go down to the lower device. The write is refused at the top,
        // because the driver has no routine for it.
        EXPECT_EQ(IoCallDriver(Top(), irp), row.expected);
        EXPECT_EQ(iosb.Status, row.expected) << std::hex << iosb.Status;
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        EXPECT_EQ(buffer[0], row.expected_first_byte);
        // Dispatch fills all 8 bytes of the system buffer but reports 4, so byte 0 is 0x5A and
        // byte 5 must still be zero.
        EXPECT_EQ(buffer[5], 0) << "only Information bytes come back";
    }
}

// Both ends are tried: the top has a device below it and the bottom has one above. The refused
// deletions leave the stack whole for TearDown to take apart.
TEST_F(IoManager, DeletingADeviceStillInAStackBugChecks) {
    BuildStack({kLower, kUpper});
    EXPECT_EQ(test::BugCheckRule([&] { IoDeleteDevice(Top()); }), "IO_DEVICE_DELETED_WHILE_ATTACHED");
    EXPECT_EQ(test::BugCheckRule([&] { IoDeleteDevice(stack_[0]); }), "IO_DEVICE_DELETED_WHILE_ATTACHED");
}

TEST_F(IoManager, FileObjectReferencesItsDevice) {
    PDEVICE_OBJECT device = Create(kLower);
    const LONG_PTR before = sim::ObjectReferenceCount(device);
    PFILE_OBJECT file = sim::nt::CreateFileObject(device, u"\\{ref}");
    EXPECT_EQ(file->DeviceObject, device);
    // Length counts bytes, so it is halved to get the number of 16-bit characters.
    EXPECT_EQ(std::u16string(file->FileName.Buffer, file->FileName.Length / 2), u"\\{ref}");
    EXPECT_EQ(sim::ObjectReferenceCount(device), before + 1);
    // Dropping the last reference ends the file object, which must give back the one it held on
    // the device.
    ObDereferenceObject(file);
    EXPECT_EQ(sim::ObjectReferenceCount(device), before);
}

}  // namespace
