// One serial-bus transfer on an open claim: the counts and the chip select
// written, the words sent most significant bit first, then the words
// received.
#include "card/card.h"
#include "spi/spi.h"
#include "spi/spi_claims.h"
#include "spi/spi_wait.h"

namespace {

// A count with its top bit set is what a negative signed count becomes on
// its way in: nothing the controller can move.
constexpr ULONG SpiMaxBits = 0x7FFFFFFF;

bool RequestValid(const SpiTransferRequest* request, ULONG max_bits) {
    if (!request || request->WriteBits == 0 || !request->WriteBuffer) return false;
    if (request->ReadBits && !request->ReadBuffer) return false;
    return request->WriteBits <= max_bits && request->ReadBits <= max_bits;
}

bool SendWords(CardObject* card, const SpiTransferRequest* request) {
    ULONG remaining = request->WriteBits;
    for (const ULONG* word = request->WriteBuffer; remaining; ++word) {
        ULONG value = *word;
        // A last partial word goes out left-aligned.
        if (remaining < 32) value <<= 32 - remaining;
        CardWriteReg(card, SpiTxDataReg, value);
        remaining = remaining > 32 ? remaining - 32 : 0;
        if (remaining && !SpiWaitStatus(card, SpiStatusTxReady)) return false;
    }
    return true;
}

bool ReceiveWords(CardObject* card, const SpiTransferRequest* request) {
    ULONG remaining = request->ReadBits;
    for (PULONG word = request->ReadBuffer; remaining; ++word) {
        if (!SpiWaitStatus(card, SpiStatusIdle | SpiStatusRxReady)) return false;
        ULONG value = CardReadReg(card, SpiRxDataReg);
        // A last partial word arrives in the low bits.
        if (remaining < 32) {
            *word = value & ((1u << remaining) - 1);
            return true;
        }
        *word = value;
        remaining -= 32;
    }
    return true;
}

ULONG Transfer(SpiClaim* claim, const SpiTransferRequest* request, ULONG max_bits) {
    PAGED_CODE();
    SpiClaim* known = SpiReferenceClaim(claim);
    if (!known) return SpiInvalid;
    if (!RequestValid(request, max_bits)) {
        SpiReleaseClaimReference(known);
        return SpiInvalid;
    }
    auto card = reinterpret_cast<CardObject*>(ULONG_PTR(known->Owner));
    ULONG result = SpiTimeout;
    if (SpiWaitStatus(card, SpiStatusIdle)) {
        known->State = SpiClaimTransferring;
        CardWriteReg(card, SpiSlaveReg, known->Slave);
        CardWriteReg(card, SpiWriteBitsReg, request->WriteBits);
        CardWriteReg(card, SpiReadBitsReg, request->ReadBits);
        if (SendWords(card, request) && ReceiveWords(card, request)) result = SpiOk;
    }
    known->State = SpiClaimOpen;
    SpiReleaseClaimReference(known);
    return result;
}

}  // namespace

ULONG SpiTransfer(SpiClaim* claim, const SpiTransferRequest* request) { return Transfer(claim, request, SpiMaxBits); }

ULONG SpiTransferFromUser(SpiClaim* claim, const SpiTransferRequest* request) {
    return Transfer(claim, request, SpiUserMaxBits);
}
