// Failures of a card's start at each stage, the FPGA-version warning, and
// the machine staying usable after each.
#include <gtest/gtest.h>

#include <functional>

#include "card/card.h"
#include "card/card_life.h"
#include "control/card_model.h"
#include "control/files.h"
#include "control/pnp.h"
#include "machine_fixture.h"
#include "midi/midi.h"
#include "nt/midi/midi_port.h"
#include "nt/wdm/adapter.h"
#include "shared/card_init_code.h"

namespace {

using test::DriverMachine;
using Descriptors = std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>;

// Two of the tests walk a table whose rows pair an injected fault or a registry setting with the
// stage, status, minor code and message the driver must record; the third checks one registry
// override. Each row gets its own DriverMachine, so nothing carries over between cases. In the
// failure table the card is plugged and added first, so that inject can reach its slot or hardware
// model, and is started only then. The revision table expects STATUS_SUCCESS in each row and
// follows the card through its instance, filters, MIDI ports and control device.
constexpr NTSTATUS kUnsuccessful = NTSTATUS(0xC0000001);
constexpr NTSTATUS kConfigurationError = NTSTATUS(0xC0000182);
constexpr NTSTATUS kNoMemory = NTSTATUS(0xC0000017);

// Covers 0x3000 to 0x301F; the braces zero the remaining fields. The row that appends it expects a
// refusal although the card's own ranges are all still listed.
CM_PARTIAL_RESOURCE_DESCRIPTOR PortRange() {
    CM_PARTIAL_RESOURCE_DESCRIPTOR port{};
    port.Type = CmResourceTypePort;
    port.Flags = CM_RESOURCE_PORT_IO;
    port.u.Port.Start.QuadPart = 0x3000;
    port.u.Port.Length = 0x20;
    return port;
}

// Applies the same change to the raw and the translated list.
sim::ResourceEdit EditBoth(std::function<void(Descriptors&)> edit) {
    // Captured by value because the returned edit outlives this call and its argument.
    return [edit](Descriptors& raw, Descriptors& translated) {
        edit(raw);
        edit(translated);
    };
}

void RemoveType(Descriptors& list, UCHAR type) {
    std::erase_if(list, [type](const CM_PARTIAL_RESOURCE_DESCRIPTOR& d) { return d.Type == type; });
}
// Appends a copy of the first match at the end, so repeated calls copy the same descriptor again;
// without a match the list stays as it is.
void DuplicateFirst(Descriptors& list, UCHAR type) {
    for (const CM_PARTIAL_RESOURCE_DESCRIPTOR& d : list)
        if (d.Type == type) {
            // push_back may move the vector's storage, which invalidates d and the loop's
            // iterators, so the return has to follow at once.
            list.push_back(d);
            return;
        }
}

// status is checked twice, as the result of StartCard and as the recorded major code; the other
// expectations are read from the driver's record after the start has failed.
struct FailureRow {
    const char* label;
    std::function<void(DriverMachine&, size_t card)> inject;
    NTSTATUS status;
    uint32_t stage;
    LONG minor;
    const char* message;
};

TEST(CardStartFailures, EachStageRecordsItsProgressAndTheMachineStaysUsable) {
    const FailureRow rows[] = {
        {"instance allocation", [](DriverMachine&, size_t) { sim::PoolFailTag(sim::Tag("PCI ")); }, kUnsuccessful, 5, 0,
         "CreateCardInstance FAILED."},
        {"two interrupts",
         [](DriverMachine& m, size_t card) {
             sim::SetResourceEdit(m.machine.Slot(card),
                                  EditBoth([](Descriptors& l) { DuplicateFirst(l, CmResourceTypeInterrupt); }));
         },
         kConfigurationError, 6, 0, "CreateNewCardInstance: Invalid PnP Resource Configuration."},
        {"three memory ranges",
         [](DriverMachine& m, size_t card) {
             // One copy is enough for three ranges, as the card brings two of its own.
             sim::SetResourceEdit(m.machine.Slot(card),
                                  EditBoth([](Descriptors& l) { DuplicateFirst(l, CmResourceTypeMemory); }));
         },
         kConfigurationError, 6, 0, "CreateNewCardInstance: Invalid PnP Resource Configuration."},
        {"no memory range",
         [](DriverMachine& m, size_t card) {
             sim::SetResourceEdit(m.machine.Slot(card),
                                  EditBoth([](Descriptors& l) { RemoveType(l, CmResourceTypeMemory); }));
         },
         kConfigurationError, 6, 0, "CreateNewCardInstance: Invalid PnP Resource Configuration."},
        {"an I/O port range",
         [](DriverMachine& m, size_t card) {
             sim::SetResourceEdit(m.machine.Slot(card), EditBoth([](Descriptors& l) { l.push_back(PortRange()); }));
         },
         kConfigurationError, 6, 0, "CreateNewCardInstance: Invalid PnP Resource Configuration."},
        {"more interrupts than slots",
         [](DriverMachine& m, size_t card) {
             sim::SetResourceEdit(m.machine.Slot(card), EditBoth([](Descriptors& l) {
                                      // Eight passes over a card with one interrupt leave nine in
                                      // the list.
                                      for (int i = 0; i < 8; ++i) DuplicateFirst(l, CmResourceTypeInterrupt);
                                  }));
         },
         kConfigurationError, 6, 0, "CreateNewCardInstance: Invalid PnP Resource Configuration."},
        {"card object", [](DriverMachine&, size_t) { sim::PoolFailTag(sim::Tag("UNI1")); }, kNoMemory, 7, 1,
         "InitAndStartCardInstance: InitOsIndependent FAILED."},
        {"hardware errors",
         [](DriverMachine& m, size_t card) { m.machine.Card(card).SetFault(sim::hw::CardFault::kHardwareErrors); },
         kUnsuccessful, 8, ic_PciBusErrors, "InitAudio: StartCard FAILED."},
        {"interrupts lost",
         [](DriverMachine& m, size_t card) { m.machine.Card(card).SetFault(sim::hw::CardFault::kLostInterrupts); },
         kUnsuccessful, 10, ic_DmaNotReady, "InitAudio: StartInterrupt FAILED."},  // not even the start marker
        {"DMA never ready",
         [](DriverMachine& m, size_t card) { m.machine.Card(card).SetFault(sim::hw::CardFault::kDmaNeverReady); },
         kUnsuccessful, 10, ic_DmaNotReady, "InitAudio: StartInterrupt FAILED."},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.label);
        DriverMachine m;
        const size_t card = m.machine.PlugCard();
        // Adding must succeed before any fault is set, so that the failure below belongs to the
        // start alone.
        ASSERT_EQ(m.machine.AddCard(card), STATUS_SUCCESS);
        {
            // Both scopes close right after the failed start, so the second start further down
            // runs without pool or card faults.
            sim::PoolFaultScope faults;
            sim::hw::CardFaultScope card_faults(m.machine.Card(card));
            row.inject(m, card);
            EXPECT_EQ(m.machine.StartCard(card), row.status);
            // Neither scope covers the resource edit, so it is cleared by hand; left in place, it
            // would spoil the second start of this card too.
            sim::SetResourceEdit(m.machine.Slot(card), nullptr);
        }
        // The stage separates failures that share a status: kUnsuccessful is expected at stage 5
        // for the instance allocation, at 8 for hardware errors and at 10 for lost interrupts.
        EXPECT_EQ(m.InitStage(card), row.stage);
        EXPECT_EQ(m.InitMajor(card), row.status);
        EXPECT_EQ(m.InitMinor(card), row.minor);
        EXPECT_EQ(m.StateString(card, "InitMsg"), row.message);
        // The PnP manager removed the device; the failure stays readable.
        EXPECT_NE(m.machine.State(card), sim::PnpState::kStarted);
        // A failed start may leave no instance in the list and no counted card object; a leftover
        // would also upset the count of 2 below.
        EXPECT_FALSE(g_DriverGlobals->CardInstances);
        EXPECT_EQ(g_CardObjectCount, 0);

        // The same card and a new one come up afterwards.
        EXPECT_EQ(m.machine.AddAndStartCard(card), STATUS_SUCCESS);
        EXPECT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
        // Success overwrites the failure's record: in the hardware errors row, ic_PciBusErrors
        // gives way to 1.
        EXPECT_EQ(m.InitMinor(card), 1);
        EXPECT_EQ(ULONG(g_CardObjectCount), 2u);
    }
}

TEST(CardStartFailures, IgnoreHwErrorsReportsSuccessWhateverTheInterruptCheck) {
    DriverMachine m;
    // Written before the card starts, because the setting has to be there when the start meets the
    // fault.
    sim::RegSetDword(std::string(sim::Machine::kParametersKey) + "\\card0", "IgnoreHwErrors", 1);
    const size_t card = m.machine.PlugCard();
    // Declared after m and so destroyed before it, while the card model it refers to still exists.
    sim::hw::CardFaultScope faults(m.machine.Card(card));
    // In the table above this fault ends the start at stage 10 with kUnsuccessful and
    // ic_DmaNotReady; with the setting at 1 the same fault must give success and minor 1.
    m.machine.Card(card).SetFault(sim::hw::CardFault::kLostInterrupts);
    EXPECT_EQ(m.machine.AddAndStartCard(card), STATUS_SUCCESS);
    EXPECT_EQ(m.InitMinor(card), 1);
}

struct RevisionRow {
    const char* label;
    uint8_t revision;
    // Name of a DWORD set to 1 under the card0 key; nullopt writes nothing.
    std::optional<const char*> setting;
    LONG minor;
    const char* message;
};

TEST(CardStartFailures, AnFpgaBuildThatIsNotAcceptedLeavesTheCardUnstartedButOpenable) {
    // The first two rows share revision 0x0B, so the setting alone turns ic_FirmwareUpdate into 1.
    const RevisionRow rows[] = {
        {"unknown revision", 0x0B, std::nullopt, ic_FirmwareUpdate,
         "InitAndStartCardInstance Warning: Invalid FPGA Version."},
        {"AcceptAnyRevId", 0x0B, "AcceptAnyRevId", 1, "InitAndStartCardInstance: Ok."},
        {"ForceFwUpload", 0x09, "ForceFwUpload", ic_FirmwareUpdate,
         "InitAndStartCardInstance Warning: Invalid FPGA Version."},
    };
    for (const RevisionRow& row : rows) {
        SCOPED_TRACE(row.label);
        DriverMachine m;
        if (row.setting) sim::RegSetDword(std::string(sim::Machine::kParametersKey) + "\\card0", *row.setting, 1);
        EXPECT_EQ(m.PlugAndStart(test::CardWithRevision(row.revision)), STATUS_SUCCESS);
        // Stage 10 and major 0 are the same in each row; only the minor code and the message
        // reveal the warning.
        EXPECT_EQ(m.InitStage(0), 10u);
        EXPECT_EQ(m.InitMajor(0), 0);
        EXPECT_EQ(m.InitMinor(0), row.minor);
        EXPECT_EQ(m.StateString(0, "InitMsg"), row.message);
        CardInstance* instance = DriverMachine::InstanceNumbered(0);
        ASSERT_TRUE(instance && instance->Card);
        // The instance counts as started even with the warning, while its card does not: State and
        // Card->Started have to be read separately.
        EXPECT_EQ(instance->State, ULONG(InstanceStarted));
        const bool warned = row.minor == ic_FirmwareUpdate;
        EXPECT_EQ(bool(instance->Card->Started), !warned);
        // Without a started card there is no interrupt object, no place in the timer list and no
        // ASIO device.
        EXPECT_EQ(instance->Interrupt != nullptr, !warned);
        EXPECT_EQ(instance->InTimerList, warned ? 0u : 1u);
        EXPECT_EQ(g_DriverGlobals->AsioDevice != nullptr, !warned);
        // The wave filters and the MIDI ports (all four with the warning)
        // exist either way, so new firmware can follow; only a started card
        // offers them.
        CardAdapter* adapter = CardAdapter::OfInstance(instance);
        ASSERT_TRUE(adapter && adapter->StereoFilter(0));
        EXPECT_EQ(adapter->StereoFilter(0)->Registered, warned ? 0u : 1u);
        const ULONG midi_ports = warned ? MidiPortsPerDirection : instance->Card->MidiOutCount;
        // Keeps the loop from passing without having looked at a port, as it would with a count of
        // 0.
        EXPECT_GE(midi_ports, 2u);
        for (ULONG i = 0; i < midi_ports; ++i) {
            SCOPED_TRACE(i);
            CMidiPort* port = CMidiPort::OfRecord(instance->Card->MidiOut[i]);
            ASSERT_TRUE(port);
            EXPECT_EQ(port->Registered, warned ? 0u : 1u);
        }
        // Still starting on the warning path, running otherwise.
        EXPECT_EQ(m.machine.Card(0).RegisterWindow().Read32(4 * 61) & 3, warned ? 2u : 1u);

        // The control device opens either way, by its interface link.
        UNICODE_STRING& link = m.Header(0)->InterfaceLink;
        PFILE_OBJECT file = nullptr;
        // Length counts bytes, so half of it is the number of UTF-16 units: a link of 80 bytes has
        // 40.
        ASSERT_EQ(sim::OpenDeviceFile(std::u16string_view(link.Buffer, link.Length / 2), &file), STATUS_SUCCESS);
        EXPECT_EQ(file->FsContext2, g_DriverGlobals);
        EXPECT_EQ(sim::CloseDeviceFile(file), STATUS_SUCCESS);
    }
}

}  // namespace
