#include "spi_device.h"

// TODO: the serial-bus controller and its claims reach device 5 here (one
// 8-bit write and 8-bit read per register read, one 16-bit write per register
// write, under the card's serial-bus mutex). Until they exist every read
// fails, so MADI inputs read as not locked and their frame as unknown, and
// writes reach nothing.
ULONG SpiDevRead(CardObject* card, ULONG device, ULONG slave, ULONG reg, PUCHAR value) {
    UNREFERENCED_PARAMETER(card);
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(slave);
    UNREFERENCED_PARAMETER(reg);
    if (value) *value = 0;
    return 0;
}

void SpiDevWrite(CardObject* card, ULONG device, ULONG slave, ULONG reg, UCHAR value) {
    UNREFERENCED_PARAMETER(card);
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(slave);
    UNREFERENCED_PARAMETER(reg);
    UNREFERENCED_PARAMETER(value);
}
