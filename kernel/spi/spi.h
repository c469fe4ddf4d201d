#pragma once
// The card's serial-bus controller and the driver-wide claims on it.
//
// A user (the card object, for its flash stages and device-5 accesses, or a
// user-mode request through a card property) opens one claim for a chip
// select, runs transfers on it and releases it. The claim list keeps one
// claim per owner. All routines run at PASSIVE_LEVEL: the waits sleep.
#include "os/list.h"
#include "wdm.h"

struct CardObject;

// Result codes of the serial-bus routines.
enum SpiResult : ULONG {
    SpiOk = 0,
    SpiNoClaimList = 3,
    SpiInvalid = 4,  // invalid argument or unknown claim
    SpiOwnerHasClaim = 5,
    SpiNoMemory = 6,
    SpiFailed = 7,
    SpiBusy = 8,  // the claim's transfer runs
    SpiTimeout = 9,
};

enum SpiClaimState : ULONG {
    SpiClaimOpen = 1,
    SpiClaimTransferring = 2,
};

struct SpiClaim {
    ULONG64 Owner;  // the card object; the list's lookup key
    ULONG Slave;
    volatile ULONG State;
};

// The driver-wide claim list, made at driver entry. Null: every routine
// answers SpiNoClaimList.
extern ListHead* g_SpiClaimList;
ULONG SpiClaimListCreate();
void SpiClaimListDestroy();

// One transfer: WriteBits are sent from WriteBuffer (32-bit words, the
// first bit in bit 31 of the first word), then ReadBits are received into
// ReadBuffer (a last partial word in its low bits). Counts are unsigned.
struct SpiTransferRequest {
    ULONG ReadBits;
    ULONG WriteBits;
    PULONG ReadBuffer;
    const ULONG* WriteBuffer;
};

// Transfers asked for from user mode carry at most this many bits each way
// (the size of the property's data areas).
constexpr ULONG SpiUserMaxBits = 1024;

ULONG SpiOpen(CardObject* owner, ULONG slave, SpiClaim** claim);
// Releases a claim: SpiBusy while its transfer runs, else SpiClose of its owner.
ULONG SpiClaimStatus(SpiClaim* claim);
// Waits (up to 200 ms) for the controller to go idle, resets it and removes
// the owner's claim; SpiOk also when the owner had none.
ULONG SpiClose(CardObject* owner);
// The driver's own transfers: any length (a flash page is over 2,000 bits).
ULONG SpiTransfer(SpiClaim* claim, const SpiTransferRequest* request);
// A transfer asked for from user mode: as SpiTransfer, but each count is at
// most SpiUserMaxBits.
ULONG SpiTransferFromUser(SpiClaim* claim, const SpiTransferRequest* request);
