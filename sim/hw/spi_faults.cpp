// The named fault modes of the serial bus and its flash.
#include "control/card_model.h"

namespace sim::hw {

// Ties each fault mode to its text name in one table that serves the lookups in both directions,
// so they cannot disagree.
const BusFaultInfo kBusFaults[4] = {
    {BusFault::kSerialBusNeverIdle, "serial-bus-never-idle"},
    {BusFault::kFlashEraseFails, "flash-erase-fails"},
    {BusFault::kFlashProgramFails, "flash-program-fails"},
    {BusFault::kFlashReadFails, "flash-read-fails"},
};

const char* BusFaultName(BusFault fault) {
    for (const auto& info : kBusFaults)
        if (info.fault == fault) return info.name;
    return "(unknown fault)";
}

// The match is exact, including case; a name outside the table gives nullopt.
std::optional<BusFault> BusFaultByName(std::string_view name) {
    for (const auto& info : kBusFaults)
        if (name == info.name) return info.fault;
    return std::nullopt;
}

}  // namespace sim::hw
