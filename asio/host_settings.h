#pragma once
// Per-host settings of the ASIO driver: which devices a host program sees,
// its buffer size and notification-thread priority, the 32-bit emulation,
// the preferred rate and clock, and the user's device aliases. They live in
// HKCU "Software\quobix\ASIO\<display name>\<executable path>", the path's
// "\" written as "/" so that the whole path is one key.
//
// Contract: every routine here runs on a thread of the host's process (the
// registry handles are the process's). A settings key name that is empty
// means "none": readers answer their defaults and writers answer 0.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/asio_wire.h"
#include "windows.h"
#include "winreg.h"

// The parent of every host's key, below HKEY_CURRENT_USER.
constexpr char AsioHostSettingsKey[] = "Software\\quobix\\ASIO\\";

constexpr uint32_t AsioDefaultSampleRate = 44100;
constexpr uint32_t AsioMinimumSampleRate = 4000;
constexpr uint32_t AsioMaximumSampleRate = 192000;
constexpr uint32_t AsioHighestPriority = 31;
// Aliases are kept to 31 characters and a terminator.
constexpr size_t AsioAliasChars = 31;

// The settings block: this header, then DeviceCount ids (u32 each). It is
// the layout the interface object copies into its open-context request.
struct AsioHostSettings {
    uint32_t BufferSize;       // samples, 1 = automatic, 0 when not stored
    int32_t Priority;          // 0..31; -1 when not stored
    uint32_t EmuAsioFormat18;  // non-zero: 24-bit channels as 32-bit integers
    uint32_t DeviceCount;      // n; 0: devices claimed as the host uses channels
    // uint32_t DeviceIds[DeviceCount]
};
static_assert(sizeof(AsioHostSettings) == 16);
static_assert(offsetof(AsioHostSettings, BufferSize) == 0 && offsetof(AsioHostSettings, Priority) == 4);
static_assert(offsetof(AsioHostSettings, EmuAsioFormat18) == 8 && offsetof(AsioHostSettings, DeviceCount) == 12);

inline uint32_t* SettingsDeviceIds(AsioHostSettings* block) { return reinterpret_cast<uint32_t*>(block + 1); }
inline const uint32_t* SettingsDeviceIds(const AsioHostSettings* block) {
    return reinterpret_cast<const uint32_t*>(block + 1);
}

// The host's key name below AsioHostSettingsKey: display name, "\", the
// executable path with "/" for "\". Empty (none) for an empty display name
// or when the executable's path cannot be read.
std::string BuildSettingsKeyName(const std::string& display_name);
std::string BuildSettingsKeyName(const std::string& display_name, const std::string& executable_path);

// Opens the host's key for reading, or (for_reading false) opens or creates
// it with read, create-subkey and set-value access. None (nullptr) for an
// empty name or when the registry refuses. The caller closes the key.
HKEY OpenSettingsKey(const std::string& name, bool for_reading);

// A zero-filled block for n ids (Priority 0 as allocated); nullptr when the
// memory is not there. FreeSettings frees and clears the pointer.
AsioHostSettings* AllocSettings(uint32_t n);
void FreeSettings(AsioHostSettings** block);

// The stored block, or nullptr when "DevList" is missing, not REG_BINARY or
// not a whole number of ids. Missing words keep their defaults (BufferSize
// 0, Priority -1, EmuAsioFormat18 0).
AsioHostSettings* ReadSettings(const std::string& name);
// Writes Priority, BufferSize and DevList in that order: 1 when all three
// were written, 0 at the first failure.
int WriteSettings(const std::string& name, const AsioHostSettings* block);

// Priority above 31 (unsigned, so -1 too) becomes 31. Then 1 when the block
// lists at least one id and every id names an input entry or an output
// entry of the list; 0 otherwise (also for no block or no list).
int ValidateSettings(AsioHostSettings* block, const AsioDeviceList* list);

int32_t ReadPrefClockSource(const std::string& name);  // -1 when not stored
int WritePrefClockSource(const std::string& name, int32_t index);
// 44,100 when not stored or outside 4,000..192,000.
uint32_t ReadPrefSampleRate(const std::string& name);
int WritePrefSampleRate(const std::string& name, uint32_t rate);
// 0 dynamic allocation, 1 only the listed devices; any other value reads 0.
uint32_t ReadDevSelMode(const std::string& name);
int WriteDevSelMode(const std::string& name, uint32_t mode);
int WriteEmuAsioFormat18(const std::string& name, uint32_t enabled);

// Aliases: a REG_SZ named by the id in lower-case hex without leading zeros.
std::string AliasValueName(uint32_t device_id);
// The alias cut to 31 characters, or own_name when none is stored.
std::string ReadDeviceAlias(const std::string& name, uint32_t device_id, const std::string& own_name);
// Stores at most 31 characters of the alias: 1 written, 0 not.
int WriteDeviceAlias(const std::string& name, uint32_t device_id, const std::string& alias);
