/*
 * Turns numeric codes of card access into English texts and shows the message box for a failed
 * driver start. ShowDriverInitError is the path through it: it drops the codes that need no box,
 * asks DriverErrorBoxWanted, has DriverInitErrorBoxOf look up text and caption in a constant
 * table, and opens the box. The table decides per code whether the sentence naming the card goes
 * in front. QcifResultText stands apart and serves another set of codes.
 */
#include "card_access_texts.h"

#include <cstdio>

#include "shared/card_init_code.h"
#include "windows.h"
#include "winuser.h"

namespace {

// Rows -1 to -8 use this caption, rows from -17 downwards the next one.
constexpr char kErrorCaption[] = "Nixora K4 Error";
constexpr char kInitCaption[] = "Nixora K4 initialization error";

// One table row. The pointers refer to string literals, so nothing has to be freed. Codes should
// stay unique, since the lookup stops at the first match; a code without a row, such as -5 or -32,
// gets the fallback text.
struct DriverErrorRow {
    int32_t code;
    bool prefix;  // preceded by HardwareErrorText
    const char* text;
    const char* caption;
};

// The texts, as the driver's codes have always been reported; the table
// holds codes this driver never stores.
const DriverErrorRow kDriverErrors[] = {
    {-1, false,
     "The Nixora K4 driver could not be initialized. \r\nNot enough memory available.\r\nNo audio functions available "
     "at this device.",
     kErrorCaption},
    {-2, true, "Error while reading the RBT file.", kErrorCaption},
    {-3, true,
     "The matching .RBT file could not be found in the system directory of Windows.\r\nNo audio functions available "
     "at this device.",
     kErrorCaption},
    {-4, true,
     "The Nixora K4 driver could not be initialized. \r\nNo more timer resources available by Windows system.\r\nNo "
     "audio functions available at this device.",
     kErrorCaption},
    {-6, false,
     "The settings of the Nixora K4 driver can not be modified at this time.\r\nPlease close all applications which "
     "use the Nixora K4.",
     kErrorCaption},
    {-7, false,
     "The Nixora K4 driver could not be initialized. \r\nError while reading the system registry.\r\nNo audio "
     "functions available at this device.",
     kErrorCaption},
    {-8, false,
     "The Nixora K4 driver could not be initialized. \r\nSorry, internal pointer error.\r\nNo audio functions "
     "available at this device.",
     kErrorCaption},
    {-17, false,
     "The Nixora K4 driver could not be initialized. \r\nThe module nixorak4.SYS not loaded.\r\nNo audio functions "
     "available at this device.",
     kInitCaption},
    {-18, false,
     "The Nixora K4 driver could not be initialized. \r\nCould not open Kernel Driver Device.\r\nNo audio functions "
     "available at this device.",
     kInitCaption},
    {-19, false,
     "The Nixora K4 driver could not be initialized. \r\nCould not open Kernel Audio Devices.\r\nNo audio functions "
     "available at this device.",
     kInitCaption},
    {-20, false, "Error while creating a kernel event object.\r\nNo audio functions available at this device.",
     kInitCaption},
    {-21, true,
     "The play counters of theNixora K4 could not be reseted. \r\nNo audio functions available at this device.",
     kInitCaption},
    {-22, true, "The play counters of theNixora K4 does not run. \r\nNo audio functions available at this device.",
     kInitCaption},
    {-23, true,
     "The record counters of theNixora K4 could not be reseted. \r\nNo audio functions available at this device.",
     kInitCaption},
    {-24, true, "The record counters of theNixora K4 does not run. \r\nNo audio functions available at this device.",
     kInitCaption},
    {-25, true, "IRQ could not be occupied.\r\nNo audio functions available at this device.", kInitCaption},
    {-26, true,
     "Hardware interrupt request lost on the way to the driver.\r\nNo audio functions available at this "
     "device.",
     kInitCaption},
    {-27, false,
     "The Nixora K4 driver could not be initialized. \r\nWrong version of the module nixorak4.SYS\r\nNo audio "
     "functions available at this device.",
     kInitCaption},
    {-28, true, "DirectSound modul could not be initialized.\r\nNo audio functions available at this device.",
     kInitCaption},
    {-29, true, "Midi modul could not be initialized.\r\nNo audio functions available at this device.", kInitCaption},
    {-30, true, "Fpga could not be initialized.\r\nNo audio functions available at this device.", kInitCaption},
    {-31, true, "Card memory check failed.\r\nNo audio functions available at this device.", kInitCaption},
    {-33, true, "The Card is not active.\r\nNo audio functions available at this device.", kInitCaption},
    {-34, true, "The GSIF module could not be started.\r\nNo audio functions available at this device.", kInitCaption},
    {-35, true, "PCI Bus Errors detected.\r\nNo audio functions available at this device.", kInitCaption},
    {-36, true, "DMA Transfer Errors detected.\r\nNo audio functions available at this device.", kInitCaption},
    {-37, true, "DMA Engine not ready.\r\nNo audio functions available at this device.", kInitCaption},
    {-39, true, "Error during WDM Audio Initialization.\r\nNo audio functions available at this device.", kInitCaption},
};

}  // namespace

std::string QcifResultText(uint32_t code) {
    switch (code) {
    case 0: return "Success";
    case 1: return "Common Error #" + std::to_string(code);
    case 2: return "Invalid Version";
    case 3: return "Invalid Paramter";
    case 4: return "Callback already registered";
    // A negative result passed in arrives as a large unsigned number and ends here too.
    default: return {};
    }
}

// For a card named K the line reads: The hardware of  "K"  could not be initialized. The closing
// line break puts the row's own text on the next line.
std::string HardwareErrorText(const std::string& card_name) {
    // "%s \"%s\" %s" with the phrase's own blanks: two blanks on each side.
    return std::string("The hardware of ") + " \"" + card_name + "\" " + " could not be initialized. \r\n";
}

DriverInitErrorBox DriverInitErrorBoxOf(const std::string& card_name, int32_t code) {
    // Code -31 has the prefix flag, so the box opens with the card's line and goes on with "Card
    // memory check failed."; code -20 shows its own text alone. The parentheses around the choice
    // are needed: without them the + would join row.text to the empty string alone, and a prefixed
    // row would lose its text.
    for (const DriverErrorRow& row : kDriverErrors)
        if (row.code == code)
            return {(row.prefix ? HardwareErrorText(card_name) : std::string()) + row.text, row.caption};
    return {"Undefined ErrId", "Internal Error"};
}

// A false from here would make ShowDriverInitError answer false without a box; the code has no
// influence.
bool DriverErrorBoxWanted(int32_t code) {
    (void)code;
    return true;
}

bool ShowDriverInitError(const std::string& card_name, int32_t code) {
    if (code == ic_Ok || code == 0 || code == ic_FirmwareUpdate) return false;
    if (!DriverErrorBoxWanted(code)) return false;
    const DriverInitErrorBox box = DriverInitErrorBoxOf(card_name, code);
    // The call returns when the user has closed the box, so the calling thread waits here. The
    // strings live in the local box, which keeps both pointers valid for the whole call. As an
    // ANSI call it reads the card name's bytes in the system's code page.
    MessageBoxA(nullptr, box.text.c_str(), box.caption.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return true;
}
