#pragma once
// Executive pool. Every block carries the caller's four-character tag; the
// tag as an integer holds the characters in memory order (so "UNI1" is
// 'U' | 'N' << 8 | 'I' << 16 | '1' << 24, as a pool dump shows it).
#include "../ntdef.h"

typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolNx = 512,
} POOL_TYPE;

extern "C" {
PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);
VOID NTAPI ExFreePool(PVOID P);
}
