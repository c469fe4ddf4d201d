// The PnP manager: the requests a function driver sees through a device's
// life and their order, refusals followed by their cancel, a failed start
// followed by removal, requests in the wrong state, the unload refused
// while a device is added, and a leaked FDO caught.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control/bugcheck.h"
#include "fake_function_driver.h"
#include "nt/io_manager.h"
#include "support/test_support.h"

namespace {

using Log = std::vector<std::string>;
using Pnp = fake::Fixture;

// The fake driver answers a query with this status, and the same value must come back to whoever
// asked for the stop or removal.
constexpr NTSTATUS kRefused = STATUS_UNSUCCESSFUL;

// One run through a device's life: setup adjusts the fake driver before the device is added,
// action is the step under test, and status, log and state are what that step must leave behind.
struct LifeRow {
    const char* label;
    std::function<void(fake::Behaviour&)> setup;
    std::function<NTSTATUS(sim::PciSlot)> action;  // after add and start
    NTSTATUS status;
    Log log;  // what the driver saw after the start
    sim::PnpState state;
};

TEST_F(Pnp, EachStepSendsWhatWindowsSendsInItsOrder) {
    // It is declared outside the loop, so the 30 seconds cover the table as a whole and not each
    // row.
    test::Watchdog watchdog(std::chrono::seconds(30));
    auto none = [](fake::Behaviour&) {};
    // Stop and removal both begin with a query, and a refused query is followed by its cancel,
    // which puts the device back to started. That is why a refused stop and a refused query-stop
    // log the same two requests. A completed stop ends in kAdded, since the driver keeps the
    // device. Surprise removal sends no query, so the driver cannot refuse it.
    const LifeRow rows[] = {
        {"stop", none, sim::PnpStopDevice, STATUS_SUCCESS, {"query-stop", "stop"}, sim::PnpState::kAdded},
        {"stop refused",
         [](fake::Behaviour& b) { b.query_stop_status = kRefused; },
         sim::PnpStopDevice,
         kRefused,
         {"query-stop", "cancel-stop"},
         sim::PnpState::kStarted},
        {"query stop refused",
         [](fake::Behaviour& b) { b.query_stop_status = kRefused; },
         sim::PnpQueryStopDevice,
         kRefused,
         {"query-stop", "cancel-stop"},
         sim::PnpState::kStarted},
        {"query stop then cancel",
         none,
         [](sim::PciSlot s) {
             // A query that succeeds sends no cancel by itself; the device waits for either the
             // stop or the cancel that the next call sends.
             EXPECT_EQ(sim::PnpQueryStopDevice(s), STATUS_SUCCESS);
             return sim::PnpCancelStopDevice(s);
         },
         STATUS_SUCCESS,
         {"query-stop", "cancel-stop"},
         sim::PnpState::kStarted},
        {"removal", none, sim::PnpRemoveDevice, STATUS_SUCCESS, {"query-remove", "remove"}, sim::PnpState::kRemoved},
        {"removal refused",
         [](fake::Behaviour& b) { b.query_remove_status = kRefused; },
         sim::PnpRemoveDevice,
         kRefused,
         {"query-remove", "cancel-remove"},
         sim::PnpState::kStarted},
        {"query remove then cancel",
         none,
         [](sim::PciSlot s) {
             EXPECT_EQ(sim::PnpQueryRemoveDevice(s), STATUS_SUCCESS);
             return sim::PnpCancelRemoveDevice(s);
         },
         STATUS_SUCCESS,
         {"query-remove", "cancel-remove"},
         sim::PnpState::kStarted},
        {"surprise removal",
         none,
         [](sim::PciSlot s) {
             // No file is open on the device here, so the remove request follows within the same
             // call. The lambda returns a status only to fit the type of action.
             sim::PnpSurpriseRemoveDevice(s);
             return STATUS_SUCCESS;
         },
         STATUS_SUCCESS,
         {"surprise-removal", "remove"},
         sim::PnpState::kRemoved},
        {"a start completed later is waited for",
         [](fake::Behaviour& b) { b.pend_start = true; },
         [](sim::PciSlot) { return STATUS_SUCCESS; },
         STATUS_SUCCESS,
         {},
         sim::PnpState::kStarted},
    };
    for (const LifeRow& row : rows) {
        SCOPED_TRACE(row.label);
        // The behaviour is shared by the whole test, so a refusal set by one row would carry over
        // into the next. It has to be set before the start, which already reads pend_start.
        fake::behaviour = {};
        row.setup(fake::behaviour);
        const sim::PciSlot slot = PlugAndAdd();
        // The row that pends its start must also see success here and not STATUS_PENDING, because
        // the manager waits for the completion.
        ASSERT_EQ(sim::PnpStartDevice(slot), STATUS_SUCCESS);
        // Only a pended start leaves a thread to join. It has to be joined before another row can
        // start a new one, since assigning to a std::thread that is still joinable ends the
        // process.
        if (fake::completer.joinable()) fake::completer.join();
        EXPECT_EQ(sim::DeviceState(slot), sim::PnpState::kStarted);
        // Drops the start request, so the log holds only what the action causes.
        fake::seen.log.clear();
        EXPECT_EQ(row.action(slot), row.status);
        EXPECT_EQ(fake::seen.log, row.log);
        EXPECT_EQ(sim::DeviceState(slot), row.state);
        fake::seen.log.clear();
        sim::UnplugPciFunction(slot);
        // What unplugging still has to send depends on where the row ended. A started device gets
        // surprise-removal and remove, an added one such as after "stop" only remove, and a
        // removed one nothing.
        const Log teardown = row.state == sim::PnpState::kStarted ? Log{"surprise-removal", "remove"}
                             : row.state == sim::PnpState::kAdded ? Log{"remove"}
                                                                  : Log{};
        EXPECT_EQ(fake::seen.log, teardown) << "unplugging takes the device down first";
    }
}

TEST_F(Pnp, ASurpriseRemovedDeviceIsRemovedWhenTheLastFileOpenedOnItGoes) {
    const sim::PciSlot slot = PlugAndAdd();
    ASSERT_EQ(sim::PnpStartDevice(slot), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = sim::PciPhysicalDevice(slot);
    // Two files are opened so that the test can tell the last close from any close: the first
    // dereference must change nothing, and the second must bring the remove request.
    PFILE_OBJECT first = sim::nt::CreateFileObject(pdo, u"");
    PFILE_OBJECT second = sim::nt::CreateFileObject(pdo, u"\\pin");
    fake::seen.log.clear();
    sim::PnpSurpriseRemoveDevice(slot);
    EXPECT_EQ(fake::seen.log, Log{"surprise-removal"});
    // The driver has been told that the device is gone but still holds it until the files are
    // closed, so the state is neither started nor removed.
    EXPECT_EQ(sim::DeviceState(slot), sim::PnpState::kRemovePending);
    EXPECT_EQ(sim::UnloadDriver(fake::kService), STATUS_DEVICE_BUSY) << "its device is not removed yet";
    ObDereferenceObject(first);
    EXPECT_EQ(sim::DeviceState(slot), sim::PnpState::kRemovePending);
    ObDereferenceObject(second);
    EXPECT_EQ(fake::seen.log, (Log{"surprise-removal", "remove"}));
    EXPECT_EQ(sim::DeviceState(slot), sim::PnpState::kRemoved);

    // Unplugged while its removal waits, the device is removed at once; the
    // file that goes later sends nothing more.
    ASSERT_EQ(sim::PnpAddDevice(slot, fake::kService), STATUS_SUCCESS);
    ASSERT_EQ(sim::PnpStartDevice(slot), STATUS_SUCCESS);
    // The pointer taken at the start of the test is still good: removal takes the driver off the
    // device, but the PDO stays until its slot is unplugged.
    PFILE_OBJECT open = sim::nt::CreateFileObject(pdo, u"");
    sim::PnpSurpriseRemoveDevice(slot);
    // Cleared after the surprise removal, so the remove request seen next can only come from the
    // unplug.
    fake::seen.log.clear();
    sim::UnplugPciFunction(slot);
    EXPECT_EQ(fake::seen.log, Log{"remove"});
    ObDereferenceObject(open);
    EXPECT_EQ(fake::seen.log, Log{"remove"});
}

TEST_F(Pnp, AStoppedDeviceStartsAgain) {
    const sim::PciSlot slot = PlugAndAdd();
    ASSERT_EQ(sim::PnpStartDevice(slot), STATUS_SUCCESS);
    // A stop leaves the device added, so the second start needs no PnpAddDevice in between.
    ASSERT_EQ(sim::PnpStopDevice(slot), STATUS_SUCCESS);
    fake::seen.log.clear();
    EXPECT_EQ(sim::PnpStartDevice(slot), STATUS_SUCCESS);
    EXPECT_EQ(fake::seen.log, Log{"start"});
    EXPECT_EQ(sim::DeviceState(slot), sim::PnpState::kStarted);
}

TEST_F(Pnp, AFailedStartIsFollowedByRemovalAndTheDeviceCanBeAddedAgain) {
    fake::behaviour.start_status = STATUS_DEVICE_CONFIGURATION_ERROR;
    const sim::PciSlot slot = PlugAndAdd();
    // The caller gets the status of the failed start, not that of the removal which follows it.
    EXPECT_EQ(sim::PnpStartDevice(slot), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(fake::seen.log, (Log{"start", "remove"}));
    EXPECT_EQ(sim::DeviceState(slot), sim::PnpState::kRemoved);
    // With nothing attached to the PDO, the driver has let go of the device, which the second add
    // below needs.
    EXPECT_EQ(sim::PciPhysicalDevice(slot)->AttachedDevice, nullptr);

    fake::behaviour.start_status = STATUS_SUCCESS;
    ASSERT_EQ(sim::PnpAddDevice(slot, fake::kService), STATUS_SUCCESS);
    EXPECT_EQ(sim::PnpStartDevice(slot), STATUS_SUCCESS);
    EXPECT_EQ(sim::DeviceState(slot), sim::PnpState::kStarted);
}

TEST_F(Pnp, AFailedAddDeviceLeavesTheDeviceEnumerated) {
    fake::behaviour.add_status = STATUS_INSUFFICIENT_RESOURCES;
    const sim::PciSlot slot = sim::PlugPciFunction(&function_, {0x61});
    EXPECT_EQ(sim::PnpAddDevice(slot, fake::kService), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sim::DeviceState(slot), sim::PnpState::kEnumerated);
    EXPECT_EQ(sim::UnloadDriver(fake::kService), STATUS_SUCCESS) << "no device counts as the driver's";
    // Puts the service back as the test found it.
    ASSERT_EQ(sim::LoadDriver(fake::kService), STATUS_SUCCESS);
}

TEST_F(Pnp, RequestsInTheWrongStateAreRefused) {
    const sim::PciSlot slot = sim::PlugPciFunction(&function_, {0x61});
    // The service needs its registry key before it can be loaded; type 1 marks a kernel driver.
    sim::RegSetDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\noadd", "Type", 1);
    // The entry point sets no AddDevice, which is the point of this driver. It does set
    // DriverUnload, because a driver without one cannot be unloaded, as the end of the test does.
    sim::SetBuiltinDriver(u"noadd", [](PDRIVER_OBJECT driver, PUNICODE_STRING) {
        driver->DriverUnload = fake::Unload;
        return STATUS_SUCCESS;
    });
    ASSERT_EQ(sim::LoadDriver(u"noadd"), STATUS_SUCCESS);
    struct Row {
        const char* label;
        std::function<NTSTATUS()> request;
        NTSTATUS status;
    };
    // The order matters: the "add" row succeeds and takes the device from enumerated to added, so
    // the rows above it and below it test different states. Only one function is plugged, so slot
    // + 1 is empty.
    const Row rows[] = {
        {"start before add", [&] { return sim::PnpStartDevice(slot); }, STATUS_INVALID_DEVICE_REQUEST},
        {"stop before add", [&] { return sim::PnpStopDevice(slot); }, STATUS_INVALID_DEVICE_REQUEST},
        {"remove before add", [&] { return sim::PnpRemoveDevice(slot); }, STATUS_INVALID_DEVICE_REQUEST},
        {"a service not loaded", [&] { return sim::PnpAddDevice(slot, u"absent"); }, STATUS_INVALID_DEVICE_REQUEST},
        {"a driver without AddDevice", [&] { return sim::PnpAddDevice(slot, u"noadd"); },
         STATUS_INVALID_DEVICE_REQUEST},
        {"an empty slot", [&] { return sim::PnpAddDevice(slot + 1, fake::kService); }, STATUS_NO_SUCH_DEVICE},
        {"add", [&] { return sim::PnpAddDevice(slot, fake::kService); }, STATUS_SUCCESS},
        {"add twice", [&] { return sim::PnpAddDevice(slot, fake::kService); }, STATUS_INVALID_DEVICE_REQUEST},
        {"stop an added device", [&] { return sim::PnpStopDevice(slot); }, STATUS_INVALID_DEVICE_REQUEST},
        {"cancel a stop of an added device", [&] { return sim::PnpCancelStopDevice(slot); },
         STATUS_INVALID_DEVICE_REQUEST},
    };
    // The requests are stored as callables and run here, one at a time in table order, not while
    // the table is built.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.request(), row.status);
    }
    EXPECT_EQ(sim::DeviceState(slot), sim::PnpState::kAdded);
    // One add did succeed, so the empty log also shows that the fake driver records nothing for
    // AddDevice.
    EXPECT_EQ(fake::seen.log, Log{}) << "no refused request reached the driver";
    EXPECT_EQ(sim::UnloadDriver(u"noadd"), STATUS_SUCCESS);
    sim::SetBuiltinDriver(u"noadd", nullptr);
}

TEST_F(Pnp, UnloadIsRefusedWhileADeviceOfTheDriverIsAddedOrStarted) {
    const sim::PciSlot slot = PlugAndAdd();
    EXPECT_EQ(sim::UnloadDriver(fake::kService), STATUS_DEVICE_BUSY);
    ASSERT_EQ(sim::PnpStartDevice(slot), STATUS_SUCCESS);
    EXPECT_EQ(sim::UnloadDriver(fake::kService), STATUS_DEVICE_BUSY);
    EXPECT_NE(sim::LoadedDriver(fake::kService), nullptr) << "a refused unload does nothing";
    ASSERT_EQ(sim::PnpStopDevice(slot), STATUS_SUCCESS);
    EXPECT_EQ(sim::UnloadDriver(fake::kService), STATUS_DEVICE_BUSY) << "a stopped device is still the driver's";
    // Removal works from the stopped state too, and only after it does the driver have no device
    // left. The function itself stays plugged.
    ASSERT_EQ(sim::PnpRemoveDevice(slot), STATUS_SUCCESS);
    EXPECT_EQ(sim::UnloadDriver(fake::kService), STATUS_SUCCESS);
    ASSERT_EQ(sim::LoadDriver(fake::kService), STATUS_SUCCESS);
}

TEST_F(Pnp, AnFdoLeftBehindAtRemovalBugChecks) {
    struct Row {
        const char* label;
        fake::Leak leak;
    };
    // The driver can fail its removal in two ways: by leaving its device on the PDO, or by
    // detaching it and never deleting it. Both must give the same rule.
    const Row rows[] = {{"still attached", fake::Leak::kAttached}, {"detached, never deleted", fake::Leak::kUndeleted}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        fake::behaviour.leak = row.leak;
        const sim::PciSlot slot = PlugAndAdd();
        ASSERT_EQ(sim::PnpStartDevice(slot), STATUS_SUCCESS);
        EXPECT_EQ(test::BugCheckRule([&] { sim::PnpRemoveDevice(slot); }), "PNP_FDO_LEAKED");
        // The bug check is raised for the leak alone; the device still counts as removed.
        EXPECT_EQ(sim::DeviceState(slot), sim::PnpState::kRemoved);
        ASSERT_NE(fake::leaked_fdo, nullptr);
        // IoDetachDevice takes the lower device, so the PDO is passed. The second row's device is
        // already detached and only needs deleting.
        if (row.leak == fake::Leak::kAttached) IoDetachDevice(sim::PciPhysicalDevice(slot));
        IoDeleteDevice(fake::leaked_fdo);
        // Cleared so that the check in the next row cannot pass on the pointer from this one.
        fake::leaked_fdo = nullptr;
        sim::UnplugPciFunction(slot);
    }

    // Resets the leak mode left by the last row, so that only the failed add is being tested.
    fake::behaviour = {};
    fake::behaviour.add_status = STATUS_UNSUCCESSFUL;
    fake::behaviour.attach_on_failed_add = true;
    const sim::PciSlot slot = sim::PlugPciFunction(&function_, {0x61});
    EXPECT_EQ(test::BugCheckRule([&] { sim::PnpAddDevice(slot, fake::kService); }), "PNP_FDO_LEAKED")
        << "a failed AddDevice that leaves its device attached";
    // The test undoes the attachment itself, detaching first, since a device must be off the stack
    // before it is deleted.
    IoDetachDevice(sim::PciPhysicalDevice(slot));
    IoDeleteDevice(fake::leaked_fdo);
}

}  // namespace
