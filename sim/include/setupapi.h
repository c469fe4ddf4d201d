#pragma once
// Device setup of user mode, as far as a device co-installer uses it: the
// device-setup function codes, the device information set and element a
// step is called for, the element's installation parameters (read and
// written back; kept per element across the steps of one set), the
// class-installation parameters of a property change, and the record a
// co-installer's entry receives for its pre- and post-processing passes.
//
// The library "setupapi.dll" is a system module: LoadLibrary gives its
// handle and GetProcAddress its exports by name. The sets themselves are
// made by the simulated machine's device setup (sim/control/device_setup.h).
#include "guiddef.h"
#include "windows.h"

// A device information set.
typedef PVOID HDEVINFO;

// The device-setup function codes (DIF_*) Windows device setup sends.
typedef UINT DI_FUNCTION;
#define DIF_INSTALLDEVICE 0x00000002
#define DIF_REMOVE 0x00000005
#define DIF_DESTROYPRIVATEDATA 0x0000000C
#define DIF_PROPERTYCHANGE 0x00000012
#define DIF_INSTALLDEVICEFILES 0x00000015
#define DIF_SELECTBESTCOMPATDRV 0x00000017
#define DIF_ALLOW_INSTALL 0x00000018
#define DIF_REGISTER_COINSTALLERS 0x00000022
#define DIF_NEWDEVICEWIZARD_FINISHINSTALL 0x0000001E
#define DIF_INSTALLINTERFACES 0x00000020

// One device element of a set.
typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;
static_assert(sizeof(SP_DEVINFO_DATA) == 32);
static_assert(offsetof(SP_DEVINFO_DATA, DevInst) == 20);
static_assert(offsetof(SP_DEVINFO_DATA, Reserved) == 24);

// SP_DEVINSTALL_PARAMS_W.Flags
#define DI_NEEDRESTART 0x00000080
#define DI_NEEDREBOOT 0x00000100
#define DI_QUIETINSTALL 0x00800000

typedef UINT(CALLBACK* PSP_FILE_CALLBACK_W)(PVOID Context, UINT Notification, UINT_PTR Param1, UINT_PTR Param2);
typedef PVOID HSPFILEQ;

// The installation parameters of an element (or of the set).
typedef struct _SP_DEVINSTALL_PARAMS_W {
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    HWND hwndParent;
    PSP_FILE_CALLBACK_W InstallMsgHandler;
    PVOID InstallMsgHandlerContext;
    HSPFILEQ FileQueue;
    ULONG_PTR ClassInstallReserved;
    DWORD Reserved;
    WCHAR DriverPath[MAX_PATH];
} SP_DEVINSTALL_PARAMS_W, *PSP_DEVINSTALL_PARAMS_W;
static_assert(sizeof(SP_DEVINSTALL_PARAMS_W) == 584);
static_assert(offsetof(SP_DEVINSTALL_PARAMS_W, Flags) == 4);
static_assert(offsetof(SP_DEVINSTALL_PARAMS_W, FlagsEx) == 8);
static_assert(offsetof(SP_DEVINSTALL_PARAMS_W, hwndParent) == 16);
static_assert(offsetof(SP_DEVINSTALL_PARAMS_W, InstallMsgHandler) == 24);
static_assert(offsetof(SP_DEVINSTALL_PARAMS_W, InstallMsgHandlerContext) == 32);
static_assert(offsetof(SP_DEVINSTALL_PARAMS_W, FileQueue) == 40);
static_assert(offsetof(SP_DEVINSTALL_PARAMS_W, ClassInstallReserved) == 48);
static_assert(offsetof(SP_DEVINSTALL_PARAMS_W, Reserved) == 56);
static_assert(offsetof(SP_DEVINSTALL_PARAMS_W, DriverPath) == 60);

// The header of every class-installation parameter record.
typedef struct _SP_CLASSINSTALL_HEADER {
    DWORD cbSize;  // sizeof(SP_CLASSINSTALL_HEADER), not of the whole record
    DI_FUNCTION InstallFunction;
} SP_CLASSINSTALL_HEADER, *PSP_CLASSINSTALL_HEADER;
static_assert(sizeof(SP_CLASSINSTALL_HEADER) == 8);

// SP_PROPCHANGE_PARAMS.StateChange
#define DICS_ENABLE 0x00000001
#define DICS_DISABLE 0x00000002
#define DICS_PROPCHANGE 0x00000003
#define DICS_START 0x00000004
#define DICS_STOP 0x00000005
// SP_PROPCHANGE_PARAMS.Scope
#define DICS_FLAG_GLOBAL 0x00000001
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002

// The class-installation parameters of DIF_PROPERTYCHANGE.
typedef struct _SP_PROPCHANGE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD StateChange;
    DWORD Scope;
    DWORD HwProfile;
} SP_PROPCHANGE_PARAMS, *PSP_PROPCHANGE_PARAMS;
static_assert(sizeof(SP_PROPCHANGE_PARAMS) == 20);
static_assert(offsetof(SP_PROPCHANGE_PARAMS, StateChange) == 8);
static_assert(offsetof(SP_PROPCHANGE_PARAMS, Scope) == 12);
static_assert(offsetof(SP_PROPCHANGE_PARAMS, HwProfile) == 16);

// What a co-installer's entry receives: in the pre-processing pass
// PostProcessing is FALSE and PrivateData null; an entry that answers
// ERROR_DI_POSTPROCESSING_REQUIRED is called once more after the step was
// done, with PostProcessing TRUE, the step's result in InstallResult and
// the PrivateData it left in the first pass.
typedef struct _COINSTALLER_CONTEXT_DATA {
    BOOL PostProcessing;
    DWORD InstallResult;
    PVOID PrivateData;
} COINSTALLER_CONTEXT_DATA, *PCOINSTALLER_CONTEXT_DATA;
static_assert(sizeof(COINSTALLER_CONTEXT_DATA) == 16);
static_assert(offsetof(COINSTALLER_CONTEXT_DATA, InstallResult) == 4);
static_assert(offsetof(COINSTALLER_CONTEXT_DATA, PrivateData) == 8);

// A co-installer's entry (exported by name; the machine's device setup
// looks it up in the co-installer's module).
typedef DWORD(CALLBACK* PCOINSTALLER_ENTRY)(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                            PSP_DEVINFO_DATA DeviceInfoData, PCOINSTALLER_CONTEXT_DATA Context);

// Device-setup errors: the customer bit and the error severity of the
// setup library's codes.
#define ERROR_DI_POSTPROCESSING_REQUIRED 0xE0000101L
#define ERROR_NO_ASSOCIATED_CLASS 0xE0000200L
#define ERROR_NO_SUCH_DEVINST 0xE000020BL
#define ERROR_DI_DO_DEFAULT 0xE000020EL
#define ERROR_NO_CLASSINSTALL_PARAMS 0xE0000215L

extern "C" {
// The installation parameters of the element (null: of the set). FALSE
// with the last error: ERROR_INVALID_HANDLE (no such set),
// ERROR_INVALID_USER_BUFFER (cbSize is not sizeof(SP_DEVINSTALL_PARAMS_W)),
// ERROR_INVALID_PARAMETER (an element not of that set or with a wrong
// cbSize).
BOOL WINAPI SetupDiGetDeviceInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams);
// Writes them back (kept for the later steps of the set); the same checks.
BOOL WINAPI SetupDiSetDeviceInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                           PSP_DEVINSTALL_PARAMS_W DeviceInstallParams);
// The element's device instance path ("PCI\VEN_...\3&..."), terminated,
// in DeviceInstanceIdSize characters. RequiredSize (may be null) takes the
// characters with the terminator; FALSE with ERROR_INSUFFICIENT_BUFFER when
// they do not fit, the other errors as for the installation parameters.
BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        LPWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize, PDWORD RequiredSize);
// The class-installation parameters set for the element's current step,
// header first. FALSE with ERROR_NO_CLASSINSTALL_PARAMS when none are set,
// ERROR_INSUFFICIENT_BUFFER (RequiredSize filled) when they do not fit,
// ERROR_INVALID_USER_BUFFER when the buffer's header has a wrong cbSize.
BOOL WINAPI SetupDiGetClassInstallParamsW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                          PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize,
                                          PDWORD RequiredSize);
}
