#pragma once
// The driver-wide table through which control functions 0x810 to 0x819 of
// the control device reach the card core. Changed only while cards are made
// or released (start mutex); dispatching takes no lock of its own.
#include "wdm.h"

struct CardObject;

typedef ULONG (*IoctlHandlerRoutine)(CardObject* card, ULONG code, PVOID input, ULONG input_length, PVOID output,
                                     ULONG output_length, PULONG reply_length, PULONG handled);

struct IoctlHandlerEntry {
    IoctlHandlerRoutine Routine;
    ULONG FunctionIndex;
    IoctlHandlerEntry* Prev;
    IoctlHandlerEntry* Next;
};

constexpr ULONG IoctlHandlerLists = 10;

struct IoctlHandlerTable {
    IoctlHandlerEntry* Lists[IoctlHandlerLists];  // latest registered first
};

extern IoctlHandlerTable* g_IoctlHandlerTable;

// Function index of a control code: ((code >> 2) & 0x7FF) - 0x10, so 0x810
// is 0; an index of 10 or more has no list.
constexpr ULONG IoctlFunctionIndex(ULONG code) { return ((code >> 2) & 0x7FF) - 0x10; }

IoctlHandlerEntry* IoctlRegisterHandler(ULONG code, IoctlHandlerRoutine routine);
void IoctlUnregisterHandler(IoctlHandlerEntry** entry);
ULONG IoctlTableDispatch(CardObject* card, ULONG code, PVOID input, ULONG input_length, PVOID output,
                         ULONG output_length, PULONG reply_length);
