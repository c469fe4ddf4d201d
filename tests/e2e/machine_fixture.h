#pragma once
// A booted machine with the driver loaded, and what a test reads of a card:
// the State values of its control device interface.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "card/pci_config.h"
#include "control/pool.h"
#include "control/registry.h"
#include "machine/machine.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/device_header.h"
#include "nt/driver/dispatch.h"
#include "nt/driver/driver_globals.h"

namespace test {

inline constexpr char kControlInterfaceClass[] = "{77B07877-B274-4EB8-A50A-C65B89898459}";
inline constexpr char kControlReference[] = "{8AABA140-29B9-407a-B57B-E27237A831E4}";

// The ids a card model answers with; revision 0x0B is in no row of the
// driver's identification table.
inline sim::hw::CardModelParameters CardWithRevision(uint8_t revision) {
    sim::hw::CardModelParameters parameters;
    parameters.revision = revision;
    return parameters;
}

// The driver's outstanding pool blocks, one line each ("" when none).
inline std::string DriverPoolReport() {
    static constexpr ULONG kDriverTags[] = {sim::Tag("PDRV"), sim::Tag("PCI "), sim::Tag("UNI1"), sim::Tag("UNI "),
                                            sim::Tag("str1"), sim::Tag("str4"), sim::Tag("LST "), sim::Tag("LSTI"),
                                            sim::Tag("THRP"), sim::Tag("ILCX"), sim::Tag("SHMB"), sim::Tag("PcCr")};
    std::string report;
    for (const sim::PoolBlock& block : sim::PoolOutstanding())
        for (ULONG tag : kDriverTags)
            if (block.tag == tag) report += std::string(reinterpret_cast<const char*>(&tag), 4) + "\n";
    return report;
}

class DriverMachine {
public:
    // The driver linked into the test program (its globals can be looked
    // at), or the installed module when `module` is set.
    explicit DriverMachine(bool module = false)
        : machine(module ? sim::MachineOptions{} : sim::MachineOptions{DriverEntry}) {
        loaded = machine.LoadDriver();
    }

    // Plugs a card and brings it up; answers the start's (or the add's) status.
    NTSTATUS PlugAndStart(sim::hw::CardModelParameters parameters = {}) {
        return machine.AddAndStartCard(machine.PlugCard(std::move(parameters)));
    }

    std::string StateKey(size_t card) const {
        return machine.InterfaceKey(card, kControlInterfaceClass, kControlReference) + "\\State";
    }
    std::optional<uint32_t> StateDword(size_t card, const char* name) const {
        return sim::RegGetDword(StateKey(card), name);
    }
    std::string StateString(size_t card, const char* name) const {
        return sim::RegGetString(StateKey(card), name).value_or("<missing>");
    }
    LONG InitMajor(size_t card) const { return LONG(StateDword(card, "InitMajor").value_or(0xDEAD)); }
    LONG InitMinor(size_t card) const { return LONG(StateDword(card, "InitMinor").value_or(0xDEAD)); }
    uint32_t InitStage(size_t card) const { return StateDword(card, "InitStage").value_or(0xDEAD); }

    // The driver's instance of the card numbered `number`, or null.
    static CardInstance* InstanceNumbered(ULONG number) {
        if (!g_DriverGlobals) return nullptr;
        for (CardInstance* i = g_DriverGlobals->CardInstances; i; i = i->Next)
            if (i->Number == number) return i;
        return nullptr;
    }
    // The header of a card's functional device (the device above its PDO).
    DeviceHeader* Header(size_t card) const {
        PDEVICE_OBJECT pdo = machine.Pdo(card);
        return pdo && pdo->AttachedDevice ? DeviceHeaderOf(pdo->AttachedDevice) : nullptr;
    }

    sim::Machine machine;
    NTSTATUS loaded;
};

// CardReload under the driver mutex, as the card-property request runs it.
inline LONG ReloadUnderDriverMutex(CardObject* card) {
    LockDriverMutex(0);
    const LONG code = CardReload(card);
    LockDriverMutex(1);
    return code;
}
// The same for the card numbered `card_number`; -1 when it has no card object.
inline LONG ReloadCardNumbered(ULONG card_number) {
    CardInstance* instance = DriverMachine::InstanceNumbered(card_number);
    if (!instance || !instance->Card) return -1;
    return ReloadUnderDriverMutex(instance->Card);
}

}  // namespace test
