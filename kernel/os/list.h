#pragma once
// Spin-locked, reference-counted lists of the card core. An item is a header
// followed by the caller's data; every routine takes and returns the data
// address. An item lives allocated (one reference, valid, not linked), then
// linked, then retired (still linked and referenced, skipped by lookups);
// when its last reference goes it leaves the list, its release callback runs
// and it is freed. Lookups without Ref in their name take no reference: use
// them only while holding the owner's reference or a lock under which the
// list cannot shrink. All routines run at or below DISPATCH_LEVEL.
#include "wdm.h"

typedef void (*ListReleaseCallback)(PVOID data);

struct ListHead {
    LIST_ENTRY Links;  // circular; an empty list points to itself
    ULONG ItemDataSize;
    KSPIN_LOCK Lock;
};

struct alignas(16) ListItemHeader {
    LIST_ENTRY Links;
    volatile LONG ReferenceCount;
    ListReleaseCallback Release;
    ULONG Flags;
};
static_assert(sizeof(ListItemHeader) % 16 == 0, "item data stays 16-byte aligned");

enum : ULONG {
    ListItemLinked = 0x1,
    ListItemValid = 0x2,
};

ListHead* ListCreate(ULONG item_data_size);
ULONG ListDestroy(ListHead** head);
PVOID ListAllocItem(ListHead* head);
ULONG ListInsertTail(ListHead* head, PVOID item);
// Links the item before the first linked item for which goes_before(item,
// linked) holds, or at the tail; 0 when the item is linked already.
typedef bool (*ListOrderRoutine)(const void* item, const void* linked);
ULONG ListInsertOrdered(ListHead* head, PVOID item, ListOrderRoutine goes_before);
bool ListRetireItem(ListHead* head, PVOID item, ListReleaseCallback release);
ULONG ListReleaseItem(ListHead* head, PVOID item);
PVOID ListFirst(ListHead* head);
PVOID ListFirstUnlocked(ListHead* head);
PVOID ListFirstRef(ListHead* head);
PVOID ListNext(ListHead* head, PVOID item);
PVOID ListNextRef(ListHead* head, PVOID item);
PVOID ListFindByKey(ListHead* head, ULONG offset, const ULONG64* key);
