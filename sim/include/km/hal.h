#pragma once
// Register access and register-window mapping. A mapped window is not plain
// memory: every access goes through these routines to the device that owns
// the physical range, and a plain dereference of a window address faults.
#include "../ntdef.h"
#include "memory.h"

extern "C" {
PVOID NTAPI MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType);
VOID NTAPI MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);

ULONG NTAPI READ_REGISTER_ULONG(volatile ULONG* Register);
USHORT NTAPI READ_REGISTER_USHORT(volatile USHORT* Register);
UCHAR NTAPI READ_REGISTER_UCHAR(volatile UCHAR* Register);
VOID NTAPI WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value);
VOID NTAPI WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value);
VOID NTAPI WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value);
VOID NTAPI READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count);
VOID NTAPI WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count);
}
