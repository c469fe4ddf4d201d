// Register access to on-board serial device 5 over the serial bus: a write
// is one 16-bit transfer (register with bit 7 set, then the value), a read
// one 8-bit write of the register (bit 7 clear) followed by an 8-bit read.
// The card's serial-bus mutex keeps two accesses from interleaving.
#include "spi/spi_device.h"

#include "os/os.h"
#include "spi/spi.h"

namespace {

constexpr ULONG RegisterWriteFlag = 0x80;

// One transfer on a claim of the card's own, opened and released around it.
// Called with the serial-bus mutex held.
ULONG TransferOnce(CardObject* card, ULONG slave, SpiTransferRequest* request) {
    SpiClaim* claim = nullptr;
    if (SpiOpen(card, slave, &claim) != SpiOk) return SpiFailed;
    const ULONG result = SpiTransfer(claim, request);
    SpiClaimStatus(claim);
    return result;
}

class SerialBusHold {
public:
    explicit SerialBusHold(CardObject* card) : mutex_(card->SerialBusMutex) { OsMutexWait(mutex_); }
    ~SerialBusHold() {
        if (mutex_) KeReleaseMutex(mutex_, FALSE);
    }
    SerialBusHold(const SerialBusHold&) = delete;
    SerialBusHold& operator=(const SerialBusHold&) = delete;

private:
    PKMUTEX mutex_;
};

}  // namespace

ULONG SpiDevRead(CardObject* card, ULONG device, ULONG slave, ULONG reg, PUCHAR value) {
    PAGED_CODE();
    if (value) *value = 0;
    if (!card || !value || device != SpiDeviceMadi || !card->SerialBusMutex) return 0;
    SerialBusHold hold(card);
    // A partial word is passed in its low bits; the transfer left-aligns it.
    const ULONG sent = reg & 0x7F;
    ULONG received = 0;
    SpiTransferRequest request{8, 8, &received, &sent};
    if (TransferOnce(card, slave, &request) != SpiOk) return 0;
    *value = UCHAR(received);
    return 1;
}

void SpiDevWrite(CardObject* card, ULONG device, ULONG slave, ULONG reg, UCHAR value) {
    PAGED_CODE();
    if (!card || device != SpiDeviceMadi || !card->SerialBusMutex) return;
    SerialBusHold hold(card);
    const ULONG sent = ULONG((reg | RegisterWriteFlag) & 0xFF) << 8 | value;
    SpiTransferRequest request{0, 16, nullptr, &sent};
    TransferOnce(card, slave, &request);
}
