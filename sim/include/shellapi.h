#pragma once
// The shell's notification area (the tray) and the version of the shell
// library. One tray per desktop; an icon belongs to its window's process.
// The person at the desktop (sim/control/tray.h) clicks the icons: the
// icon's callback message is posted to its window.
//
// ShellExecuteW opens a file: a program module on the C: drive starts in a
// process of its own (its arguments the parameters split at blanks); each
// call is recorded (sim/control/programs.h).
//
// The shell library "shell32.dll" is a system module: LoadLibrary gives its
// handle and GetProcAddress its "DllGetVersion" (DLLGETVERSIONPROC).
#include "guiddef.h"
#include "objbase.h"
#include "windows.h"

#define NIM_ADD 0x00000000
#define NIM_MODIFY 0x00000001
#define NIM_DELETE 0x00000002
#define NIM_SETFOCUS 0x00000003
#define NIM_SETVERSION 0x00000004
#define NIF_MESSAGE 0x00000001
#define NIF_ICON 0x00000002
#define NIF_TIP 0x00000004
#define NIF_STATE 0x00000008
#define NIF_INFO 0x00000010
#define NOTIFYICON_VERSION 3
#define NOTIFYICON_VERSION_4 4

typedef struct _NOTIFYICONDATAA {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    CHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    CHAR szInfo[256];
    union {
        UINT uTimeout;
        UINT uVersion;
    };
    CHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
    HICON hBalloonIcon;
} NOTIFYICONDATAA, *PNOTIFYICONDATAA;

// The record's sizes by shell version, on this 64-bit platform: before
// 5.00 (a tip of 64 characters), 5.00 and later, and 6.00 (with guidItem).
#define NOTIFYICONDATAA_V1_SIZE offsetof(NOTIFYICONDATAA, szTip[64])
#define NOTIFYICONDATAA_V2_SIZE offsetof(NOTIFYICONDATAA, guidItem)
#define NOTIFYICONDATAA_V3_SIZE offsetof(NOTIFYICONDATAA, hBalloonIcon)
static_assert(offsetof(NOTIFYICONDATAA, hWnd) == 8);
static_assert(offsetof(NOTIFYICONDATAA, uID) == 16);
static_assert(offsetof(NOTIFYICONDATAA, hIcon) == 32);
static_assert(offsetof(NOTIFYICONDATAA, szTip) == 40);
static_assert(offsetof(NOTIFYICONDATAA, uVersion) == 432);
static_assert(NOTIFYICONDATAA_V1_SIZE == 104);
static_assert(NOTIFYICONDATAA_V2_SIZE == 504);
static_assert(NOTIFYICONDATAA_V3_SIZE == 520);
static_assert(sizeof(NOTIFYICONDATAA) == 528);

typedef struct _DllVersionInfo {
    DWORD cbSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformID;
} DLLVERSIONINFO;
static_assert(sizeof(DLLVERSIONINFO) == 20);
#define DLLVER_PLATFORM_WINDOWS 0x00000001
#define DLLVER_PLATFORM_NT 0x00000002
#define SE_ERR_NOASSOC 31
typedef HRESULT(CALLBACK* DLLGETVERSIONPROC)(DLLVERSIONINFO*);

extern "C" {
// cbSize must be one of the three sizes above (or the whole record). The
// callback message (NIF_MESSAGE) reaches hWnd with wParam uID and lParam
// the mouse message; after NIM_SETVERSION with NOTIFYICON_VERSION_4,
// lParam is the mouse message | uID << 16 and wParam the cursor position.
BOOL WINAPI Shell_NotifyIconA(DWORD dwMessage, PNOTIFYICONDATAA lpData);
// Above 32 when the file was opened; else ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND or SE_ERR_NOASSOC (a file that is no program) as
// the handle's value.
HINSTANCE WINAPI ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                               LPCWSTR lpDirectory, int nShowCmd);
}
