#pragma once
// The user texts of card access: the core-interface library's result texts
// and the box that reports a driver-initialisation error of a card.
#include <cstdint>
#include <string>

// 0 "Success", 1 "Common Error #1", 2 "Invalid Version", 3 "Invalid
// Paramter", 4 "Callback already registered"; empty for any other code.
std::string QcifResultText(uint32_t code);

// The line in front of the hardware errors' texts.
std::string HardwareErrorText(const std::string& card_name);

// The text and caption of the box for a driver's initialisation code.
struct DriverInitErrorBox {
    std::string text;
    std::string caption;
};
DriverInitErrorBox DriverInitErrorBoxOf(const std::string& card_name, int32_t code);

// Whether a driver error is shown at all: always.
bool DriverErrorBoxWanted(int32_t code);

// Codes 1, 0 and -38 show nothing and answer false; any other code shows
// its box (no owner, error icon, brought to the foreground) and answers true.
bool ShowDriverInitError(const std::string& card_name, int32_t code);
