#pragma once
// Files of the machine's C: drive, as user mode reads them: CreateFile on
// "C:\..." (windows.h) opens an existing file for synchronous reading;
// ReadFile reads at the file pointer and moves it; the pointer is set and
// the size read here; CloseHandle closes. Included by windows.h.
//
// Not modelled: creating or writing files, overlapped file handles, the
// share modes (every open shares everything).

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define ERROR_NEGATIVE_SEEK 131L

extern "C" {

// The low 32 bits of the new pointer; the high 32 bits through
// lpDistanceToMoveHigh when given (then the distance is 64 bits).
// INVALID_SET_FILE_POINTER with the last error set on failure (with a high
// word, the last error tells a failure from a pointer of that low word).
DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LPLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod);
// The low 32 bits of the size; the high ones through lpFileSizeHigh.
DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);

}  // extern "C"
