/*
 * Reads a card's start progress and identity from the registry and reduces them to one reported
 * state. ReadDriverState opens the interface's key and collects the values through typed helpers,
 * where a missing or mistyped value becomes an empty result, not an error. StateOf then judges the
 * collected values together with the interface's enabled flag and does not touch the registry
 * itself.
 */
#include "card_state.h"

#include <cstring>
#include <vector>

#include "cfgmgr32.h"
#include "shared/card_init_code.h"
#include "winreg.h"

namespace qcif {
namespace {

// The driver's last report of a start that ran to its end (well, or with
// the FPGA-build warning) begins so.
constexpr char kStartReport[] = "InitAndStartCardInstance";

// Asks for the size first, then for the data. A value that grew between the two calls makes the
// second one fail and reads as absent; one that shrank is cut to the bytes delivered.
std::optional<std::vector<uint8_t>> Value(HKEY key, const char16_t* name, DWORD* type) {
    DWORD bytes = 0;
    if (RegQueryValueExW(key, name, nullptr, type, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
    std::vector<uint8_t> data(bytes);
    if (RegQueryValueExW(key, name, nullptr, type, data.data(), &bytes) != ERROR_SUCCESS) return std::nullopt;
    data.resize(bytes);
    return data;
}

std::optional<uint32_t> Dword(HKEY key, const char16_t* name) {
    DWORD type = 0;
    auto data = Value(key, name, &type);
    if (!data || type != REG_DWORD || data->size() != 4) return std::nullopt;
    uint32_t value;
    std::memcpy(&value, data->data(), 4);
    return value;
}

// A wide string value as 8-bit characters ('?' for what 8 bits cannot hold).
std::string Text(HKEY key, const char16_t* name) {
    DWORD type = 0;
    auto data = Value(key, name, &type);
    if (!data || type != REG_SZ) return {};
    std::string text;
    // The bytes are little-endian UTF-16 and may lack a closing null: 41 00 gives 'A', 00 01 gives
    // 0x100 and so '?'. An odd last byte is left out.
    for (size_t i = 0; i + 1 < data->size(); i += 2) {
        const char16_t c = char16_t((*data)[i] | (*data)[i + 1] << 8);
        if (c == 0) break;
        text += c < 0x100 ? char(c) : '?';
    }
    return text;
}

}  // namespace

std::optional<DriverState> ReadDriverState(const std::u16string& link) {
    HKEY parameters = nullptr;
    if (CM_Open_Device_Interface_KeyW(link.c_str(), KEY_READ, RegDisposition_OpenExisting, &parameters, 0) !=
        CR_SUCCESS)
        return std::nullopt;
    HKEY key = nullptr;
    const LSTATUS opened = RegOpenKeyExW(parameters, u"State", 0, KEY_READ, &key);
    RegCloseKey(parameters);
    if (opened != ERROR_SUCCESS) return std::nullopt;
    DriverState state;
    state.name = Text(key, u"DisplayName");
    DWORD type = 0;
    // A value of another size is not copied, and product stays zeroed.
    if (auto product = Value(key, u"ProductInfo", &type); product && product->size() == sizeof state.product)
        std::memcpy(&state.product, product->data(), sizeof state.product);
    const auto stage = Dword(key, u"InitStage");
    const auto card_id = Dword(key, u"CardId");
    const auto major = Dword(key, u"InitMajor");
    const auto minor = Dword(key, u"InitMinor");
    state.message = Text(key, u"InitMsg");
    RegCloseKey(key);
    // The card number does not count as progress; without it card_id is -1.
    state.has_progress = stage && major && minor;
    state.stage = stage.value_or(0);
    state.card_id = int32_t(card_id.value_or(uint32_t(-1)));
    state.major = int32_t(major.value_or(0));
    state.minor = int32_t(minor.value_or(0));
    return state;
}

QCIF_CARD_INIT_STATE StateOf(const DriverState& state, bool enabled) {
    if (!state.has_progress) return qcif_cis_Unknown;
    // Tested before enabled, because a failed card has its interface disabled and would otherwise
    // read as unknown.
    if (state.major < 0) return qcif_cis_Failed;
    if (!enabled || state.message.rfind(kStartReport, 0) != 0) return qcif_cis_Unknown;
    if (state.minor == ic_FirmwareUpdate) return qcif_cis_ActiveForUpdate;
    return state.minor == ic_Ok ? qcif_cis_Active : qcif_cis_Failed;
}

}  // namespace qcif
