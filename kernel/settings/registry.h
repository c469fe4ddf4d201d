#pragma once
// Registry layer: settings values under the card's key, the initialisation
// progress under the control interface's volatile "State" key, the published
// ASIO device name under the volatile "Devices" key, and the custom
// device-change notification. All routines run at PASSIVE_LEVEL and take no
// lock of their own.
#include "card/init_status.h"
#include "shared/drv_notification.h"
#include "wdm.h"

struct CardInstance;
struct CardObject;
struct Channel;
struct DeviceHeader;

// prefix + name and, unless index is 255, the index in three digits, into a
// new zero-terminated string (paged pool, "str1"; free with FreeNumberedName).
NTSTATUS BuildNumberedName(PCWSTR prefix, PCWSTR name, ULONG index, PUNICODE_STRING result);
void FreeNumberedName(PUNICODE_STRING name);
constexpr ULONG NoNumber = 255;

NTSTATUS CreateKey(HANDLE parent, PCWSTR subkey, PHANDLE result);
NTSTATUS CreateVolatileKey(HANDLE parent, PCWSTR subkey, PHANDLE result);
NTSTATUS OpenDevicesKey(PCWSTR absolute_path, PHANDLE result);
NTSTATUS OpenInterfaceStateKey(PUNICODE_STRING interface_link, PHANDLE result);
NTSTATUS DeleteInterfaceStateKey(PUNICODE_STRING interface_link);
NTSTATUS SetKeyValue(HANDLE key, PCWSTR value_name, ULONG type, const void* data, ULONG size);
NTSTATUS WriteInterfaceStateValue(PUNICODE_STRING interface_link, PCWSTR value_name, ULONG type, const void* data,
                                  ULONG size);
// "InitStage", "CardId", "InitMajor", "InitMinor", "InitMsg", in that order.
void WriteInitProgress(HANDLE key, const InitStatus* status);
NTSTATUS ReportInitProgress(DeviceHeader* header);
NTSTATUS PublishAsioDeviceName(PCWSTR parameters_path, const DeviceHeader* asio_header);

// True, with *value set, when the value is a REG_DWORD of exactly four
// bytes; anything else (missing, another type or length) leaves *value.
bool RegQueryDword(PCWSTR absolute_path, PCWSTR value_name, ULONG* value);
ULONG RegReadDword(CardInstance* instance, PCWSTR value_name, ULONG default_value);
void RegWriteDword(CardInstance* instance, PCWSTR value_name, ULONG value);

// Iteration over the driver's card instances; the caller holds the driver
// mutex or the start mutex, under which the instance list does not change.
CardInstance* NextCardInstance(CardInstance* instance);
CardObject* NextCardObject(CardObject* card);
Channel* CardGetChannel(CardObject* card, ULONG direction, ULONG pair_index);

DrvCustomNotification* BuildCustomNotification(ULONG kind, ULONG value);
NTSTATUS SendCustomNotification(CardInstance* instance, ULONG kind, ULONG value);
