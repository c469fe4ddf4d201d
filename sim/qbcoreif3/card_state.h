#pragma once
// A card's initialisation as the driver leaves it under the "State" key of
// the card's control device interface, and the state the library reports
// for it.
#include <optional>
#include <string>

#include "qbcoreif3.h"

namespace qcif {

struct DriverState {
    std::string name;  // DisplayName, 8-bit
    QCIF_PRODUCT_INFO product{};
    int32_t card_id = -1;
    uint32_t stage = 0;
    int32_t major = 0;
    int32_t minor = 0;
    std::string message;
    bool has_progress = false;  // the progress values are there
};

// The values under the interface's State key; nullopt without the key.
std::optional<DriverState> ReadDriverState(const std::u16string& link);

// What the library reports for a card: enabled tells whether its control
// interface is enabled. Unknown while the card is being started (nothing to
// report yet); Failed when a step failed (the driver keeps the key of a
// failed card with its interface disabled); ActiveForUpdate for the
// FPGA-build warning; Active after a start that ended well.
QCIF_CARD_INIT_STATE StateOf(const DriverState& state, bool enabled);

}  // namespace qcif
