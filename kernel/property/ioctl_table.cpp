/*
 * Keeps handlers in doubly linked lists, one per function index taken from the control code, and
 * offers each request to its list until a handler claims it. Registration returns the entry, which
 * the owner later hands back to unregister. The table must exist before anything can register.
 */
#include "property/ioctl_table.h"

#include "os/os.h"

IoctlHandlerTable* g_IoctlHandlerTable = nullptr;

IoctlHandlerEntry* IoctlRegisterHandler(ULONG code, IoctlHandlerRoutine routine) {
    ULONG index = IoctlFunctionIndex(code);
    if (!g_IoctlHandlerTable || index >= IoctlHandlerLists || !routine) return nullptr;
    auto entry = static_cast<IoctlHandlerEntry*>(OsAllocZeroed(sizeof(IoctlHandlerEntry)));
    if (!entry) return nullptr;
    entry->Routine = routine;
    entry->FunctionIndex = index;
    IoctlHandlerEntry*& head = g_IoctlHandlerTable->Lists[index];
    // New entries go to the front, so the latest handler for an index is asked first and can take
    // requests ahead of older ones.
    entry->Next = head;
    if (head) head->Prev = entry;
    head = entry;
    return entry;
}

void IoctlUnregisterHandler(IoctlHandlerEntry** entry_ptr) {
    if (!entry_ptr || !*entry_ptr) return;
    IoctlHandlerEntry* entry = *entry_ptr;
    // An entry without a predecessor should be the list head; the comparison leaves the head alone
    // if it is another entry or the table is gone.
    if (entry->Prev)
        entry->Prev->Next = entry->Next;
    else if (g_IoctlHandlerTable && g_IoctlHandlerTable->Lists[entry->FunctionIndex] == entry)
        g_IoctlHandlerTable->Lists[entry->FunctionIndex] = entry->Next;
    if (entry->Next) entry->Next->Prev = entry->Prev;
    // Also clears the caller's pointer, making a repeated call harmless.
    OsFreePtr(entry_ptr);
}

ULONG IoctlTableDispatch(CardObject* card, ULONG code, PVOID input, ULONG input_length, PVOID output,
                         ULONG output_length, PULONG reply_length) {
    ULONG result = 1;
    ULONG index = IoctlFunctionIndex(code);
    if (g_IoctlHandlerTable && index < IoctlHandlerLists) {
        for (IoctlHandlerEntry* entry = g_IoctlHandlerTable->Lists[index]; entry; entry = entry->Next) {
            // Reset for each handler, so one that leaves it untouched passes the request on.
            ULONG handled = 0;
            result = entry->Routine(card, code, input, input_length, output, output_length, reply_length, &handled);
            if (handled) return result;
        }
    }
    // Nobody took the request: no reply, and the result of the last handler
    // asked (1 when none was), which fails the request.
    if (reply_length) *reply_length = 0;
    return result;
}
