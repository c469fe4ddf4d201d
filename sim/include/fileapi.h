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
// FindFirstFileW walks the files of one folder whose names match a pattern
// of '*' and '?' (without case), in the order of their names; "." and ".."
// are not listed.
//
// Not modelled: overlapped file handles, attributes other than read-only
// and folder (hidden and system are taken and not kept), moving folders.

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
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_WRITE_THROUGH 0x00000008

#ifndef MAX_PATH
#define MAX_PATH 260
#endif
#define ERROR_NO_MORE_FILES 18L

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME;

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;
static_assert(sizeof(WIN32_FIND_DATAW) == 592);
static_assert(offsetof(WIN32_FIND_DATAW, cFileName) == 44);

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

// "C:\folder\pattern": the first match and a search handle (closed with
// FindClose); INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when nothing
// matches, ERROR_PATH_NOT_FOUND when the folder is not there. Only the
// attributes, the size and the name (a long name) are filled.
HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
// FALSE with ERROR_NO_MORE_FILES after the last match.
BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL WINAPI FindClose(HANDLE hFindFile);

}  // extern "C"
