#pragma once
// The card's PCI configuration space, reached through its bus driver, the
// administrator's overrides of configuration registers, and the FPGA reset:
// the reload of the card's FPGA from its flash, with the configuration
// registers the reload clears saved before and written back after it.
//
// Contract: every routine runs at PASSIVE_LEVEL. Configuration requests are
// synchronous PnP requests sent to the top of the physical device object's
// stack. The reset routines run under the driver mutex (the card-property
// request); the reset holds the card's periodic-timer work and drains its
// deferred procedure before it stops the card.
#include "wdm.h"

struct CardObject;

// PciCfg_Access directions.
enum : ULONG {
    PciCfgRead = 0,
    PciCfgWrite = 1,
};

// The configuration registers the driver knows, by row of PciCfgTable.
enum PciCfgRowIndex : ULONG {
    pcicfg_Common = 0,  // the whole 256-byte header
    pcicfg_VenDev,
    pcicfg_Command,
    pcicfg_Status,
    pcicfg_BAR0,
    pcicfg_BAR1,
    pcicfg_IntLine,
    pcicfg_PowerCaps,
    pcicfg_PowerStatusControl,
    pcicfg_PowerStatusControlBR,
    pcicfg_DeviceCaps,
    pcicfg_DeviceControl,
    pcicfg_DeviceStatus,
    pcicfg_LinkCaps,
    pcicfg_LinkCtrl,
    pcicfg_LinkStatus,
    PciCfgRowCount
};

struct PciCfgRow {
    ULONG Offset;
    ULONG Size;      // bytes
    ULONG ReadOnly;  // 1: never written from the registry
    ULONG Reserved;
    const char* Name;  // the row's name in ASCII
    PCWSTR ValueName;  // the registry value that overrides it; null: no override
};
static_assert(sizeof(PciCfgRow) == 32, "a configuration table row is 32 bytes");
static_assert(offsetof(PciCfgRow, Name) == 16 && offsetof(PciCfgRow, ValueName) == 24);

extern const PciCfgRow PciCfgTable[PciCfgRowCount];

// Link control bits the driver always sets up after the overrides.
constexpr USHORT PciLinkCtrlAspmMask = 0x0003;     // active-state power management: off
constexpr USHORT PciLinkCtrlCommonClock = 0x0040;  // common clock configuration: on

// What the FPGA reload clears, saved from the reset to the re-init (held by
// the card object; pool tag "UNI1").
struct PciSavedConfig {
    ULONG Bar0;
    ULONG Bar1;
    UCHAR IntLine;
    UCHAR Reserved0;
    USHORT Command;
    ULONG LinkCaps;
    USHORT LinkCtrl;
    USHORT Reserved1;
};
static_assert(sizeof(PciSavedConfig) == 20, "the saved configuration is 20 bytes");
static_assert(offsetof(PciSavedConfig, Bar0) == 0 && offsetof(PciSavedConfig, Bar1) == 4);
static_assert(offsetof(PciSavedConfig, IntLine) == 8 && offsetof(PciSavedConfig, Command) == 10);
static_assert(offsetof(PciSavedConfig, LinkCaps) == 12 && offsetof(PciSavedConfig, LinkCtrl) == 16);

// The FPGA re-initialisation waits this long after the reset (100-ns units).
constexpr LONGLONG FpgaReInitDelay = 20000000;  // 2 s

// Reads (direction 0) or writes (1) `length` bytes of configuration space at
// `offset`. STATUS_INVALID_PARAMETER without a device or buffer or for
// another direction; STATUS_INSUFFICIENT_RESOURCES when no request can be
// built; otherwise the bus driver's status (STATUS_NOT_SUPPORTED when
// nobody in the stack answers).
NTSTATUS PciCfg_Access(PDEVICE_OBJECT device, ULONG direction, PVOID buffer, ULONG offset, ULONG length);

// Writes the registry's override values of the overridable rows (REG_DWORD
// named after the row under the driver's parameters key; missing or
// 0xFFFFFFFF: none; the row's low `size` bytes are written), then switches
// ASPM off and the common clock on in link control. Answers the status of
// the first request that failed, or success.
NTSTATUS PciCfg_ApplyRegistryOverrides(PDEVICE_OBJECT pdo);

// Reads every row of at most 4 bytes and drops the values (a bus that needs
// its configuration touched). Answers the first failure, or success.
NTSTATUS PciCfg_Touch(PDEVICE_OBJECT pdo);

// The FPGA reset. Stops a running card (periodic-timer work held, deferred
// procedure drained, interrupt disconnected, ASIO and WDM devices detached),
// saves the configuration the reload clears, starts the reload and sets
// the re-init time 2 s ahead. 1 (ic_Ok), -6 (ic_InUse) while any card of
// the driver has a stream open, or -11 (ic_FpgaFailed) with the failure
// recorded in the card's InitStatus and state values. A reset while one is
// pending keeps the configuration saved by the first (the reload has
// cleared the registers since) and only moves the re-init time.
LONG hws_FpgaReset(CardObject* card);

// The re-init after a reset: waits for the re-init time, writes the saved
// configuration back, releases the card object, identifies the card again
// and starts it anew. Answers the new start's CardInitCode, -11 without a
// pending reset (nothing changed) or on a failure (recorded), -6 while any
// card has a stream open. Once it has gone past the configuration writes
// the card object is released: the caller keeps only the card's instance.
LONG hws_FpgaReInit(CardObject* card);

// Reset and re-init in one: -11 when the driver has no card, -6 while any
// card has a stream open; otherwise the reset's code, or the re-init's when
// the reset answered 1. The card object is gone after a re-init.
LONG CardReload(CardObject* card);

// Frees the card's saved configuration, if any. Called by the reset paths
// and when the card object is released.
void PciCfgFreeSaved(CardObject* card);
