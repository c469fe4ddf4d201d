#pragma once
// Files of the machine's C: drive, as user mode reads and writes them:
// CreateFile on "C:\..." (windows.h) opens or creates a file as its
// disposition says, for synchronous reading and writing; ReadFile and
// WriteFile move the file pointer; the pointer is set, the size read and
// the end set here; CloseHandle closes. Included by windows.h.
//
// The share modes hold as on Windows: an open that asks for what an open
// file does not share (or does what the new one does not share) fails with
// ERROR_SHARING_VIOLATION, and so does deleting or moving a file open
// without FILE_SHARE_DELETE. A read-only file (FILE_ATTRIBUTE_READONLY)
// refuses writers, deletes and replacement with ERROR_ACCESS_DENIED.
//
// Not modelled: overlapped file handles, attributes other than read-only
// and folder, moving folders.

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_FILE_EXISTS 80L
#define ERROR_DISK_FULL 112L
#define ERROR_INVALID_USER_BUFFER 1784L

#define FILE_SHARE_DELETE 0x00000004
#define DELETE 0x00010000L
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_WRITE_THROUGH 0x00000008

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

// Writes at the file pointer and moves it; ERROR_ACCESS_DENIED on a handle
// opened without write access. Files of the C: drive only.
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped);
// The file ends at the file pointer.
BOOL WINAPI SetEndOfFile(HANDLE hFile);
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);
// Without MOVEFILE_REPLACE_EXISTING an existing target is ERROR_ALREADY_EXISTS.
BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
// FILE_ATTRIBUTE_DIRECTORY or FILE_ATTRIBUTE_ARCHIVE, with
// FILE_ATTRIBUTE_READONLY; INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND
// or ERROR_PATH_NOT_FOUND.
DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
// Only FILE_ATTRIBUTE_READONLY is kept.
BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);

}  // extern "C"
