// The PnP filter and card removal: query requests refused while channels
// are open, the teardown of stop, surprise removal and removal, card
// numbers reused, the ASIO device's life, control handles, and unload.
#include <gtest/gtest.h>

#include <thread>

#include "card/card.h"
#include "card/card_life.h"
#include "control/card_model.h"
#include "control/files.h"
#include "control/objects.h"
#include "control/pnp.h"
#include "control/registry.h"
#include "machine_fixture.h"
#include "nt/asio/asio_device.h"
#include "nt/driver/control_device.h"
#include "nt/io_manager.h"

namespace {

using test::DriverMachine;

// These tests drive a simulated machine through plug, start, stop and removal requests, then
// compare what the driver holds with what the machine and registry show. Each test builds its own
// DriverMachine, and the teardown table builds a new one per row, so card numbers begin at 0
// again. Cards are reached in two ways: by slot, the order of plugging, and by the driver's
// instance number. The driver's globals, such as the card count and the ASIO device, are read
// directly, so the checks depend on the order of starts and removals before them.
constexpr NTSTATUS kUnsuccessful = NTSTATUS(0xC0000001);

// Holds one value per ASIO device, named after the device.
std::string DevicesKey() { return std::string(sim::Machine::kParametersKey) + "\\Devices"; }

// The first half shows that a refusal changes nothing, the second that an accepted query sets a
// pending bit and its cancel takes it back.
TEST(CardRemoval, QueryRequestsAreRefusedWhileAChannelIsOpen) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    CardInstance* instance = DriverMachine::InstanceNumbered(0);
    ASSERT_TRUE(instance && instance->Card);

    // No stream is opened: the count alone makes the driver refuse, so it has to be 0 again before
    // the accepted queries below.
    instance->Card->OpenStreams = 1;
    EXPECT_EQ(sim::PnpQueryStopDevice(m.machine.Slot(0)), kUnsuccessful);
    EXPECT_EQ(sim::PnpQueryRemoveDevice(m.machine.Slot(0)), kUnsuccessful);
    // The whole stop and the whole removal end with the query's refusal, and both the machine and
    // the driver still see a started card.
    EXPECT_EQ(m.machine.StopCard(0), kUnsuccessful);
    EXPECT_EQ(m.machine.RemoveCard(0), kUnsuccessful);
    EXPECT_EQ(m.machine.State(0), sim::PnpState::kStarted);
    EXPECT_EQ(instance->State, ULONG(InstanceStarted));

    instance->Card->OpenStreams = 0;
    // Sent singly, because the pending state between query and cancel can be seen only this way.
    // The later value, started plus stop pending without remove pending, also proves that the
    // first cancel cleared its bit.
    EXPECT_EQ(sim::SendPnpRequest(m.machine.Slot(0), IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(instance->State, ULONG(InstanceStarted | InstanceRemovePending));
    EXPECT_EQ(sim::SendPnpRequest(m.machine.Slot(0), IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(sim::SendPnpRequest(m.machine.Slot(0), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(instance->State, ULONG(InstanceStarted | InstanceStopPending));
    EXPECT_EQ(sim::SendPnpRequest(m.machine.Slot(0), IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(instance->State, ULONG(InstanceStarted));
}

// An open stream refuses a query only on a started instance: with the state at 0 the same count of
// 1 lets the request through, and no pending bit is set.
TEST(CardRemoval, AQueryStopBeforeTheStartFinishedIsPassedOn) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    CardInstance* instance = DriverMachine::InstanceNumbered(0);
    instance->Card->OpenStreams = 1;
    instance->State = 0;  // as while the start is still running
    EXPECT_EQ(sim::SendPnpRequest(m.machine.Slot(0), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(instance->State, 0u);
    instance->Card->OpenStreams = 0;
    // Stream count and state are put back before the machine goes, since the card really is
    // started.
    instance->State = InstanceStarted;
}

enum class Teardown { kStop, kSurpriseRemoval, kRemoval };

// The middle of three cards is torn down, so the freed number has a neighbour on each side: with 0
// and 2 left, the next start must take 1 and not 3.
TEST(CardRemoval, EveryTeardownFreesTheCardAndTheLowestNumberIsReused) {
    const std::pair<const char*, Teardown> rows[] = {
        {"stop", Teardown::kStop}, {"surprise removal", Teardown::kSurpriseRemoval}, {"removal", Teardown::kRemoval}};
    for (const auto& [label, teardown] : rows) {
        SCOPED_TRACE(label);
        DriverMachine m;
        for (int i = 0; i < 3; ++i) ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
        // Kept as a string before the teardown, so that the later check looks for the very same
        // key.
        const std::string state_key = m.StateKey(1);
        ASSERT_TRUE(sim::RegKeyExists(state_key));
        switch (teardown) {
        case Teardown::kStop: EXPECT_EQ(m.machine.StopCard(1), STATUS_SUCCESS); break;
        case Teardown::kSurpriseRemoval: m.machine.SurpriseRemoveCard(1); break;
        case Teardown::kRemoval: EXPECT_EQ(m.machine.RemoveCard(1), STATUS_SUCCESS); break;
        }
        EXPECT_FALSE(DriverMachine::InstanceNumbered(1));
        EXPECT_EQ(ULONG(g_CardObjectCount), 2u);
        EXPECT_FALSE(sim::RegKeyExists(state_key));  // the start had succeeded
        if (teardown == Teardown::kStop) {
            EXPECT_TRUE(m.Header(1));  // the device stays, without instance or interface link
            EXPECT_FALSE(m.Header(1)->Instance);
            EXPECT_FALSE(m.Header(1)->InterfaceLink.Buffer);
        }

        // A fourth card takes number 1 and its key.
        const size_t fourth = m.machine.PlugCard();
        ASSERT_EQ(m.machine.AddAndStartCard(fourth), STATUS_SUCCESS);
        CardInstance* instance = DriverMachine::InstanceNumbered(1);
        ASSERT_TRUE(instance);
        // Slot and card number differ from here on: the header is found by the new slot, the
        // instance by the reused number 1.
        EXPECT_EQ(instance->Header, m.Header(fourth));
        EXPECT_EQ(std::u16string(instance->KeyPath.Buffer, instance->KeyPath.Length / 2),
                  u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\nixorak4\\parameters\\card1");
        EXPECT_EQ(m.StateDword(fourth, "CardId"), 1u);
        // The list is kept in number order: the new instance is linked between 0 and 2, not
        // appended after 2.
        EXPECT_EQ(instance->Prev, DriverMachine::InstanceNumbered(0));
        EXPECT_EQ(instance->Next, DriverMachine::InstanceNumbered(2));
    }
}

// The card is added before the allocations fail, so the device and its interface exist and just
// the start goes wrong.
TEST(CardRemoval, RemovalAfterAFailedStartKeepsTheFailureAndFreesTheLink) {
    DriverMachine m;
    const size_t card = m.machine.PlugCard();
    ASSERT_EQ(m.machine.AddCard(card), STATUS_SUCCESS);
    {
        sim::PoolFaultScope faults;
        sim::PoolFailTag(sim::Tag("PCI "));  // no instance, no card object
        EXPECT_EQ(m.machine.StartCard(card), kUnsuccessful);
    }
    EXPECT_EQ(m.StateString(card, "InitMsg"), "CreateCardInstance FAILED.");
    std::string reference_key = m.machine.InterfaceKey(card, test::kControlInterfaceClass, test::kControlReference);
    reference_key.resize(reference_key.rfind('\\'));                                     // less "\Device Parameters"
    // A missing value counts as 0, so an absent key passes as disabled too.
    EXPECT_EQ(sim::RegGetDword(reference_key + "\\Control", "Linked").value_or(0), 0u);  // interface disabled
    EXPECT_EQ(sim::PoolOutstandingBlocks(sim::Tag("PCI ")), 0u);
}

// One ASIO device serves both cards: the second start adds none, and removing card 0, whose start
// came first, must leave it for card 1.
TEST(CardRemoval, TheAsioDeviceLivesFromTheFirstCardToTheLast) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    EXPECT_TRUE(sim::DeviceByName(u"\\Device\\nixorak4Asio000"));
    EXPECT_EQ(sim::DeviceByName(u"\\DosDevices\\nixorak4Asio000"), g_DriverGlobals->AsioDevice);
    // The value stored under the device's name is the same number that its header carries as Kind.
    EXPECT_EQ(sim::RegGetDword(DevicesKey(), "nixorak4Asio000"), 0xC216u);
    DeviceHeader* header = DeviceHeaderOf(g_DriverGlobals->AsioDevice);
    EXPECT_EQ(header->Active, 1u);
    EXPECT_EQ(header->Kind, 0xC216u);
    // The context is the driver's globals and not a card, so it stays valid when either card goes.
    EXPECT_EQ(header->Context, g_DriverGlobals);

    ASSERT_EQ(m.machine.RemoveCard(0), STATUS_SUCCESS);
    EXPECT_TRUE(g_DriverGlobals->AsioDevice);
    ASSERT_EQ(m.machine.RemoveCard(1), STATUS_SUCCESS);
    EXPECT_FALSE(g_DriverGlobals->AsioDevice);
    EXPECT_FALSE(sim::DeviceByName(u"\\DosDevices\\nixorak4Asio000"));
    EXPECT_EQ(sim::RegGetDword(DevicesKey(), "nixorak4Asio000"), 0xC216u);  // goes with the key at unload

    ASSERT_EQ(m.machine.UnloadDriver(), STATUS_SUCCESS);
    EXPECT_FALSE(sim::RegKeyExists(DevicesKey()));
    EXPECT_EQ(test::DriverPoolReport(), "");
}

// A foreign device already holds number 0, so the driver moves on to 1, and the header, the link
// name and the registry value must all follow.
TEST(CardRemoval, TheAsioDeviceTakesTheNextFreeNumber) {
    DriverMachine m;
    PDRIVER_OBJECT other = sim::nt::CreateDriverObject(u"squatter");
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\nixorak4Asio000");
    PDEVICE_OBJECT squatter = nullptr;
    // Has to come before the first card start, which is when the driver picks its number.
    ASSERT_EQ(IoCreateDevice(other, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &squatter), STATUS_SUCCESS);
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    EXPECT_EQ(DeviceHeaderOf(g_DriverGlobals->AsioDevice)->Number, 1u);
    EXPECT_EQ(sim::DeviceByName(u"\\DosDevices\\nixorak4Asio001"), g_DriverGlobals->AsioDevice);
    EXPECT_EQ(sim::RegGetDword(DevicesKey(), "nixorak4Asio001"), 0xC216u);
    m.machine.UnplugCard(0);
    // A device object refers to its driver object, so the device is deleted first.
    IoDeleteDevice(squatter);
    sim::nt::DeleteDriverObject(other);
}

// The part after the last backslash decides who gets the open: the control reference string goes
// to the driver's own control device, another name to port class.
TEST(CardRemoval, ControlHandlesAreToldApartFromPortClassTraffic) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    const UNICODE_STRING& link = m.Header(0)->InterfaceLink;
    const std::u16string interface_link(link.Buffer, link.Length / 2);
    // Cuts the reference string off the link, so that the rows can put other names after the same
    // device.
    const std::u16string device_name = interface_link.substr(0, interface_link.rfind(u'\\'));
    struct Row {
        const char* label;
        std::u16string path;
        NTSTATUS status;
    };
    const Row rows[] = {
        {"reference string", interface_link, STATUS_SUCCESS},
        {"other letter case", device_name + u"\\{8aaba140-29b9-407A-b57b-e27237a831e4}", STATUS_SUCCESS},
        {"another name reaches port class", device_name + u"\\Wave0", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(sim::OpenDeviceFile(row.path, &file), row.status);
        // A refused open leaves the pointer null, and then there is nothing to close.
        if (file) {
            EXPECT_EQ(sim::CloseDeviceFile(file), STATUS_SUCCESS);
        }
    }

    // The version request does not wait for the driver mutex.
    PFILE_OBJECT control = nullptr;
    ASSERT_EQ(sim::OpenDeviceFile(interface_link, &control), STATUS_SUCCESS);
    // Held until the call with 1 below. The request comes from a second thread, because an owner
    // may be able to take its own mutex again without waiting, which would hide the fault.
    LockDriverMutex(0);
    ULONG_PTR information = 0;
    UCHAR version[2] = {};
    std::thread caller([&] {
        EXPECT_EQ(sim::DeviceIoControlFile(control, IOCTL_CARD_GET_VERSION, nullptr, 0, version, sizeof version,
                                           &information),
                  STATUS_SUCCESS);
    });
    // Joined while the mutex is still held: a request that waited for it would hang here, whereas
    // releasing first would let it pass unnoticed.
    caller.join();
    LockDriverMutex(1);
    EXPECT_EQ(information, 2u);
    EXPECT_EQ(version[0], 0x21);
    EXPECT_EQ(sim::CloseDeviceFile(control), STATUS_SUCCESS);
}

}  // namespace
