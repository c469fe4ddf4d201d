// The driver-wide claims on the serial bus: one per owner, opened before a
// user's transfers and released after them.
#include <cstddef>

#include "card/card.h"
#include "os/os.h"
#include "spi/spi.h"
#include "spi/spi_claims.h"
#include "spi/spi_wait.h"

ListHead* g_SpiClaimList = nullptr;

namespace {

// Opening and removing look up the owner and then change the list; this lock
// makes the two steps one, so an owner never ends with two claims.
KSPIN_LOCK g_SpiClaimLock;

constexpr ULONG OwnerOffset = offsetof(SpiClaim, Owner);

ULONG64 OwnerKey(const CardObject* owner) { return ULONG64(reinterpret_cast<ULONG_PTR>(owner)); }

class ClaimLock {
public:
    ClaimLock() { KeAcquireSpinLock(&g_SpiClaimLock, &irql_); }
    ~ClaimLock() { KeReleaseSpinLock(&g_SpiClaimLock, irql_); }
    ClaimLock(const ClaimLock&) = delete;
    ClaimLock& operator=(const ClaimLock&) = delete;

private:
    KIRQL irql_;
};

}  // namespace

ULONG SpiClaimListCreate() {
    if (g_SpiClaimList) return 1;
    KeInitializeSpinLock(&g_SpiClaimLock);
    g_SpiClaimList = ListCreate(sizeof(SpiClaim));
    return g_SpiClaimList ? 1 : 0;
}

void SpiClaimListDestroy() {
    if (!g_SpiClaimList) return;
    // Claims left behind (a user that never released) go with the list.
    while (PVOID item = ListFirst(g_SpiClaimList)) {
        if (!ListRetireItem(g_SpiClaimList, item, nullptr)) break;
        ListReleaseItem(g_SpiClaimList, item);
    }
    ListDestroy(&g_SpiClaimList);
}

SpiClaim* SpiReferenceClaim(SpiClaim* claim) {
    if (!g_SpiClaimList || !claim) return nullptr;
    // Compares addresses only: an unknown claim is never read.
    PVOID item = ListFirstRef(g_SpiClaimList);
    while (item && item != claim) {
        PVOID next = ListNextRef(g_SpiClaimList, item);
        ListReleaseItem(g_SpiClaimList, item);
        item = next;
    }
    return static_cast<SpiClaim*>(item);
}

void SpiReleaseClaimReference(SpiClaim* claim) {
    if (g_SpiClaimList && claim) ListReleaseItem(g_SpiClaimList, claim);
}

ULONG SpiOpen(CardObject* owner, ULONG slave, SpiClaim** claim) {
    if (!claim) return SpiInvalid;
    *claim = nullptr;
    if (!g_SpiClaimList) return SpiNoClaimList;
    // A claim without an owner could never be closed.
    if (!owner) return SpiInvalid;
    const ULONG64 key = OwnerKey(owner);
    if (ListFindByKey(g_SpiClaimList, OwnerOffset, &key)) return SpiOwnerHasClaim;
    auto item = static_cast<SpiClaim*>(ListAllocItem(g_SpiClaimList));
    if (!item) return SpiNoMemory;
    item->Owner = key;
    item->Slave = slave;
    item->State = SpiClaimOpen;
    {
        ClaimLock lock;
        if (ListFindByKey(g_SpiClaimList, OwnerOffset, &key)) {
            ListReleaseItem(g_SpiClaimList, item);
            return SpiOwnerHasClaim;
        }
        if (!ListInsertTail(g_SpiClaimList, item)) {
            ListReleaseItem(g_SpiClaimList, item);
            return SpiFailed;
        }
    }
    *claim = item;
    return SpiOk;
}

ULONG SpiClaimStatus(SpiClaim* claim) {
    PAGED_CODE();
    if (!g_SpiClaimList) return SpiNoClaimList;
    SpiClaim* known = SpiReferenceClaim(claim);
    if (!known) return SpiInvalid;
    const ULONG state = known->State;
    auto owner = reinterpret_cast<CardObject*>(ULONG_PTR(known->Owner));
    SpiReleaseClaimReference(known);
    if (state == SpiClaimTransferring) return SpiBusy;
    return SpiClose(owner);
}

ULONG SpiClose(CardObject* owner) {
    PAGED_CODE();
    if (!g_SpiClaimList) return SpiNoClaimList;
    if (!owner) return SpiInvalid;
    // A controller still busy after the wait is reset all the same.
    SpiWaitStatus(owner, SpiStatusIdle);
    CardWriteReg(owner, SpiControlReg, SpiControlReset);
    const ULONG64 key = OwnerKey(owner);
    ClaimLock lock;
    PVOID item = ListFindByKey(g_SpiClaimList, OwnerOffset, &key);
    if (!item) return SpiOk;
    if (!ListRetireItem(g_SpiClaimList, item, nullptr)) return SpiFailed;
    // The list's own reference; a transfer still holding one frees the item
    // when it ends.
    ListReleaseItem(g_SpiClaimList, item);
    return SpiOk;
}
