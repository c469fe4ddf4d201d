#pragma once
// The card core's result and initialisation codes: 1 for success, small
// negative numbers for failures. The card's last code reaches user mode as
// the "InitMinor" state value.
#include <cstdint>

enum CardInitCode : int32_t {
    ic_Ok = 1,
    ic_InUse = -6,            // a reload was refused: a stream is open on some card
    ic_InternalPointer = -8,  // started without a card object
    ic_FpgaFailed = -11,      // FPGA reset or re-initialisation failed
    ic_IrqNotOccupied = -25,  // connecting the interrupt failed
    ic_IrqLost = -26,         // fewer than two interrupts within 500 ms
    ic_AudioApiFailed = -32,  // setting up the ASIO layer failed
    ic_CardNotActive = -33,   // known to the control panel; the driver never sets it
    ic_PciBusErrors = -35,    // starting the card failed
    ic_DmaNotReady = -37,     // the DMA engine did not become ready
    ic_FirmwareUpdate = -38,  // the FPGA build is not accepted: a warning, not a failure
    ic_WdmInitFailed = -39,   // creating the WDM ports failed
};
