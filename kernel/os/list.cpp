// Spin-locked, reference-counted lists of the card core.
#include "os/list.h"

#include "os/os.h"

namespace {

// Valid only for addresses that came from ListAllocItem, where the header lies directly before the
// data.
ListItemHeader* HeaderOf(PVOID data) { return static_cast<ListItemHeader*>(data) - 1; }
PVOID DataOf(ListItemHeader* header) { return header + 1; }

class ListLock {
public:
    // Holding the lock raises the processor to DISPATCH_LEVEL until the destructor restores the
    // saved IRQL. Spin locks do not nest, so no routine that locks the same list may be called in
    // this scope.
    explicit ListLock(ListHead* head) : head_(head) { KeAcquireSpinLock(&head_->Lock, &irql_); }
    ~ListLock() { KeReleaseSpinLock(&head_->Lock, irql_); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    ListHead* head_;
    KIRQL irql_;
};

// The first valid item at or after `entry`; the caller holds the lock.
ListItemHeader* FirstValidFrom(ListHead* head, PLIST_ENTRY entry) {
    // Retired items stay linked, so the walk passes through them; reaching the head again means
    // none was valid.
    for (; entry != &head->Links; entry = entry->Flink) {
        auto item = CONTAINING_RECORD(entry, ListItemHeader, Links);
        if (item->Flags & ListItemValid) return item;
    }
    return nullptr;
}

// Call this under the same lock hold that found the item. Otherwise the last reference could go
// between the lookup and the increment.
PVOID Referenced(ListItemHeader* item) {
    if (!item) return nullptr;
    InterlockedIncrement(&item->ReferenceCount);
    return DataOf(item);
}

}  // namespace

ListHead* ListCreate(ULONG item_data_size) {
    // Nonpaged, because the head is read and written at DISPATCH_LEVEL while its lock is held.
    auto head = static_cast<ListHead*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ListHead), TagListHead));
    if (!head) return nullptr;
    head->Links.Flink = head->Links.Blink = &head->Links;
    head->ItemDataSize = item_data_size;
    KeInitializeSpinLock(&head->Lock);
    return head;
}

ULONG ListDestroy(ListHead** head_ptr) {
    if (!head_ptr || !*head_ptr) return 0;
    ListHead* head = *head_ptr;
    {
        // Any linked item, even a retired one, makes the call fail and leaves the list intact. The
        // inner scope releases the lock before its memory is freed.
        ListLock lock(head);
        if (head->Links.Flink != &head->Links) return 0;
    }
    ExFreePoolWithTag(head, TagListHead);
    *head_ptr = nullptr;
    return 1;
}

PVOID ListAllocItem(ListHead* head) {
    if (!head) return nullptr;
    // Widening before the addition keeps a very large ItemDataSize from wrapping to a small
    // allocation on 64-bit builds.
    SIZE_T size = sizeof(ListItemHeader) + SIZE_T(head->ItemDataSize);
    auto item = static_cast<ListItemHeader*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, TagListItem));
    if (!item) return nullptr;
    RtlZeroMemory(item, size);
    item->Links.Flink = item->Links.Blink = &item->Links;
    // This one reference belongs to the caller. Inserting the item adds none, so releasing it
    // later also takes the item off the list.
    item->ReferenceCount = 1;
    item->Flags = ListItemValid;
    return DataOf(item);
}

ULONG ListInsertTail(ListHead* head, PVOID data) {
    if (!head || !data) return 0;
    ListItemHeader* item = HeaderOf(data);
    ListLock lock(head);
    // Tested under the lock, so of two callers inserting the same item into this list only one
    // links it.
    if (item->Flags & ListItemLinked) return 0;
    item->Links.Blink = head->Links.Blink;
    item->Links.Flink = &head->Links;
    head->Links.Blink->Flink = &item->Links;
    head->Links.Blink = &item->Links;
    item->Flags |= ListItemLinked;
    return 1;
}

ULONG ListInsertOrdered(ListHead* head, PVOID data, ListOrderRoutine goes_before) {
    if (!head || !data || !goes_before) return 0;
    ListItemHeader* item = HeaderOf(data);
    ListLock lock(head);
    if (item->Flags & ListItemLinked) return 0;
    // The order routine runs at DISPATCH_LEVEL with the lock held, so it must not touch paged
    // memory or call back into this list. With a strict comparison equal items keep insertion
    // order: a new 20 put into 10, 20, 30 lands after the old 20. Without a match, next is the
    // head and the item becomes the tail.
    PLIST_ENTRY next = head->Links.Flink;
    for (; next != &head->Links; next = next->Flink)
        if (goes_before(data, DataOf(CONTAINING_RECORD(next, ListItemHeader, Links)))) break;
    item->Links.Flink = next;
    item->Links.Blink = next->Blink;
    // The old predecessor is reached through next->Blink, so it must be updated before that field
    // is overwritten.
    next->Blink->Flink = &item->Links;
    next->Blink = &item->Links;
    item->Flags |= ListItemLinked;
    return 1;
}

bool ListRetireItem(ListHead* head, PVOID data, ListReleaseCallback release) {
    if (!head || !data) return false;
    ListItemHeader* item = HeaderOf(data);
    ListLock lock(head);
    // A second retirement fails here and cannot replace the callback set by the first. No
    // reference is dropped; the owner still has to call ListReleaseItem.
    if ((item->Flags & (ListItemLinked | ListItemValid)) != (ListItemLinked | ListItemValid)) return false;
    item->Release = release;
    item->Flags &= ~ListItemValid;
    return true;
}

ULONG ListReleaseItem(ListHead* head, PVOID data) {
    if (!head || !data) return 0;
    ListItemHeader* item = HeaderOf(data);
    {
        // Deciding that the last reference went under the lock keeps a lookup
        // from taking a reference on an item that is being freed.
        ListLock lock(head);
        if (InterlockedDecrement(&item->ReferenceCount) != 0) return 0;
        // An item that was never inserted skips the unlinking and is simply freed.
        if (item->Flags & ListItemLinked) {
            item->Links.Blink->Flink = item->Links.Flink;
            item->Links.Flink->Blink = item->Links.Blink;
            item->Flags &= ~ListItemLinked;
        }
    }
    // The item can no longer be found, so the callback runs without the lock, at the caller's
    // IRQL, and may use the list. The data stays readable until it returns.
    if (item->Release) item->Release(data);
    ExFreePoolWithTag(item, TagListItem);
    return 1;
}

PVOID ListFirst(ListHead* head) {
    if (!head) return nullptr;
    ListLock lock(head);
    ListItemHeader* item = FirstValidFrom(head, head->Links.Flink);
    return item ? DataOf(item) : nullptr;
}

// For callers that already keep the list from changing, such as by holding its lock, where
// ListFirst would deadlock.
PVOID ListFirstUnlocked(ListHead* head) {
    if (!head) return nullptr;
    ListItemHeader* item = FirstValidFrom(head, head->Links.Flink);
    return item ? DataOf(item) : nullptr;
}

// The caller pays the reference back with ListReleaseItem.
PVOID ListFirstRef(ListHead* head) {
    if (!head) return nullptr;
    ListLock lock(head);
    return Referenced(FirstValidFrom(head, head->Links.Flink));
}

PVOID ListNext(ListHead* head, PVOID data) {
    if (!head || !data) return nullptr;
    ListItemHeader* item = HeaderOf(data);
    ListLock lock(head);
    // A fresh item links to itself, so without this test the walk would return the same item as
    // its own successor. A retired item is still linked and can be stepped from.
    if (!(item->Flags & ListItemLinked)) return nullptr;
    ListItemHeader* next = FirstValidFrom(head, item->Links.Flink);
    return next ? DataOf(next) : nullptr;
}

PVOID ListNextRef(ListHead* head, PVOID data) {
    if (!head || !data) return nullptr;
    ListItemHeader* item = HeaderOf(data);
    ListLock lock(head);
    if (!(item->Flags & ListItemLinked)) return nullptr;
    // The reference on `data` is kept; a walker releases it after this call, not before, since the
    // step needs its links.
    return Referenced(FirstValidFrom(head, item->Links.Flink));
}

PVOID ListFindByKey(ListHead* head, ULONG offset, const ULONG64* key) {
    if (!head || !key) return nullptr;
    // The whole 8-byte key must fit in the data: with 16-byte items offset 8 passes and 9 fails.
    // The 64-bit sum keeps a huge offset from wrapping past the test.
    if (ULONG64(offset) + sizeof(ULONG64) > head->ItemDataSize) return nullptr;
    ListLock lock(head);
    for (PLIST_ENTRY entry = head->Links.Flink; entry != &head->Links; entry = entry->Flink) {
        auto item = CONTAINING_RECORD(entry, ListItemHeader, Links);
        if (!(item->Flags & ListItemValid)) continue;
        ULONG64 word;
        // Copied bytewise because the offset need not be 8-byte aligned. Among equal keys the
        // first valid item wins.
        RtlCopyMemory(&word, static_cast<PUCHAR>(DataOf(item)) + offset, sizeof word);
        if (word == *key) return DataOf(item);
    }
    return nullptr;
}
