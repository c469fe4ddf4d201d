// Per-host settings in the current user's registry. Blocks come from
// operator new (the platform has no process-heap routines here); a failed
// allocation answers none instead of throwing into the host.
#include "host_settings.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// DevList, BufferSize and Priority are saved together by WriteSettings; the values below them are
// each written by a routine of their own. ReadSettings picks up EmuAsioFormat18 along with the
// first three.
constexpr char kDevList[] = "DevList";
constexpr char kBufferSize[] = "BufferSize";
constexpr char kPriority[] = "Priority";
constexpr char kEmuAsioFormat18[] = "EmuAsioFormat18";
constexpr char kPrefCsrc[] = "PrefCsrc";
constexpr char kPrefSRate[] = "PrefSRate";
constexpr char kDevSelMode[] = "DevSelMode";

// Closes the key when the scope ends; an empty holder is "no key".
class SettingsKey {
public:
    // An empty name or a registry refusal leaves key_ null, so callers test the holder before they
    // use get().
    SettingsKey(const std::string& name, bool for_reading) : key_(OpenSettingsKey(name, for_reading)) {}
    ~SettingsKey() {
        if (key_) RegCloseKey(key_);
    }
    // A copy would close the same handle a second time.
    SettingsKey(const SettingsKey&) = delete;
    SettingsKey& operator=(const SettingsKey&) = delete;
    explicit operator bool() const { return key_ != nullptr; }
    HKEY get() const { return key_; }

private:
    HKEY key_;
};

// A REG_DWORD of exactly 4 bytes, else false and *value untouched.
bool QueryDword(HKEY key, const char* value_name, uint32_t* value) {
    DWORD type = 0;
    DWORD data = 0;
    // In: the room in data. Out: the stored length, which the check below relies on.
    DWORD size = sizeof data;
    if (RegQueryValueExA(key, value_name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS)
        return false;
    // A value longer than four bytes has already failed the query with ERROR_MORE_DATA; a shorter
    // one succeeds and is caught here.
    if (size != sizeof data) return false;
    *value = data;
    return true;
}

bool SetDword(HKEY key, const char* value_name, uint32_t value) {
    const DWORD data = value;
    return RegSetValueExA(key, value_name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data) ==
           ERROR_SUCCESS;
}

// Reads one DWORD with its own key; the default when either is missing.
uint32_t ReadDword(const std::string& name, const char* value_name, uint32_t fallback) {
    SettingsKey key(name, true);
    uint32_t value = fallback;
    // QueryDword writes only on success, so the fallback survives both a missing key and a missing
    // value.
    if (key) QueryDword(key.get(), value_name, &value);
    return value;
}

// Creates the host's key when it does not exist yet. Answers 1 when the value was stored, 0 for an
// empty name or any registry failure.
int WriteDword(const std::string& name, const char* value_name, uint32_t value) {
    SettingsKey key(name, false);
    return key && SetDword(key.get(), value_name, value) ? 1 : 0;
}

// A null array holds no ids, whatever count says.
bool ListHasId(const AsioDeviceEntry* entries, uint32_t count, uint32_t id) {
    if (!entries) return false;
    for (uint32_t i = 0; i < count; ++i)
        if (entries[i].DeviceId == id) return true;
    return false;
}

}  // namespace

std::string BuildSettingsKeyName(const std::string& display_name, const std::string& executable_path) {
    if (display_name.empty() || executable_path.empty()) return {};
    std::string name = display_name + "\\" + executable_path;
    // The registry splits key paths at each backslash. Starting just past the separator keeps that
    // one and turns the rest of the path into a single key: "Card" and "C:\Apps\host.exe" give
    // "Card\C:/Apps/host.exe".
    for (size_t i = display_name.size() + 1; i < name.size(); ++i)
        if (name[i] == '\\') name[i] = '/';
    return name;
}

std::string BuildSettingsKeyName(const std::string& display_name) {
    char path[1024];
    // A null module means the process's executable, so the host and not this library. A path that
    // does not fit returns the full buffer size, 1024; the longest accepted path is therefore 1023
    // characters.
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // A cut path would name another host's key: none instead.
    if (length == 0 || length >= sizeof path) return {};
    return BuildSettingsKeyName(display_name, std::string(path, length));
}

HKEY OpenSettingsKey(const std::string& name, bool for_reading) {
    // Without this test an empty name would open the parent key that all hosts share.
    if (name.empty()) return nullptr;
    const std::string path = std::string(AsioHostSettingsKey) + name;
    HKEY key = nullptr;
    // Reading must not create a key for a host that has stored nothing, so only the writing branch
    // uses the creating call, which also makes missing parent keys.
    LSTATUS status;
    if (for_reading)
        status = RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
    else
        status = RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &key, nullptr);
    return status == ERROR_SUCCESS ? key : nullptr;
}

AsioHostSettings* AllocSettings(uint32_t n) {
    // Three ids take 16 + 3 * 4 = 28 bytes. n is widened before the multiplication so that a
    // 64-bit build does not wrap at 32 bits.
    const size_t bytes = sizeof(AsioHostSettings) + size_t(n) * sizeof(uint32_t);
    void* memory = ::operator new(bytes, std::nothrow);
    if (!memory) return nullptr;
    // Clears the ids as well; the placement new below initialises only the header in front of
    // them.
    std::memset(memory, 0, bytes);
    return new (memory) AsioHostSettings{};
}

void FreeSettings(AsioHostSettings** block) {
    if (!block || !*block) return;
    ::operator delete(*block);
    *block = nullptr;
}

// Asks for the size of DevList first, allocates a block to match, then reads the ids straight into
// it. The caller owns the result and releases it with FreeSettings.
AsioHostSettings* ReadSettings(const std::string& name) {
    SettingsKey key(name, true);
    if (!key) return nullptr;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key.get(), kDevList, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return nullptr;
    // A size of 0 passes: an empty list is a valid block without ids.
    if (type != REG_BINARY || size % sizeof(uint32_t) != 0) return nullptr;
    const uint32_t n = size / sizeof(uint32_t);
    AsioHostSettings* block = AllocSettings(n);
    if (!block) return nullptr;
    if (n != 0) {
        // The value may have changed since its size was asked: take it only
        // when it still fills the block exactly.
        DWORD read = size;
        if (RegQueryValueExA(key.get(), kDevList, nullptr, &type, reinterpret_cast<BYTE*>(SettingsDeviceIds(block)),
                             &read) != ERROR_SUCCESS ||
            type != REG_BINARY || read != size) {
            FreeSettings(&block);
            return nullptr;
        }
    }
    block->DeviceCount = n;
    // Zero is a priority that can be stored, so "not stored" needs its own mark. The other words
    // already hold their defaults from the zero-filled allocation.
    block->Priority = -1;
    QueryDword(key.get(), kEmuAsioFormat18, &block->EmuAsioFormat18);
    uint32_t priority = 0;
    if (QueryDword(key.get(), kPriority, &priority)) block->Priority = int32_t(priority);
    QueryDword(key.get(), kBufferSize, &block->BufferSize);
    return block;
}

// EmuAsioFormat18 is not written here; WriteEmuAsioFormat18 stores it. Values written before a
// failure stay in the registry.
int WriteSettings(const std::string& name, const AsioHostSettings* block) {
    if (!block) return 0;
    SettingsKey key(name, false);
    if (!key) return 0;
    if (!SetDword(key.get(), kPriority, uint32_t(block->Priority))) return 0;
    if (!SetDword(key.get(), kBufferSize, block->BufferSize)) return 0;
    // Only the ids are stored, and ReadSettings derives the count from the length: 12 bytes mean
    // three ids.
    const DWORD bytes = DWORD(block->DeviceCount * sizeof(uint32_t));
    return RegSetValueExA(key.get(), kDevList, 0, REG_BINARY, reinterpret_cast<const BYTE*>(SettingsDeviceIds(block)),
                          bytes) == ERROR_SUCCESS
               ? 1
               : 0;
}

int ValidateSettings(AsioHostSettings* block, const AsioDeviceList* list) {
    if (!block) return 0;
    // Done before the list is looked at, so the priority is corrected in the caller's block even
    // when the answer is 0.
    if (uint32_t(block->Priority) > AsioHighestPriority) block->Priority = int32_t(AsioHighestPriority);
    if (!list || block->DeviceCount == 0) return 0;
    // The header's entry addresses are addresses in this process (the view).
    const auto* inputs = reinterpret_cast<const AsioDeviceEntry*>(uintptr_t(list->Inputs));
    const auto* outputs = reinterpret_cast<const AsioDeviceEntry*>(uintptr_t(list->Outputs));
    const uint32_t* ids = SettingsDeviceIds(block);
    // A single id found in neither array rejects the whole block. Ids are checked one by one, so a
    // repeated id passes.
    for (uint32_t i = 0; i < block->DeviceCount; ++i) {
        if (ListHasId(inputs, list->InputCount, ids[i])) continue;
        if (ListHasId(outputs, list->OutputCount, ids[i])) continue;
        return 0;
    }
    return 1;
}

// The index travels as an unsigned word: -1 is stored as 0xFFFFFFFF and converts back to -1, so a
// stored -1 reads the same as no value.
int32_t ReadPrefClockSource(const std::string& name) { return int32_t(ReadDword(name, kPrefCsrc, uint32_t(-1))); }

int WritePrefClockSource(const std::string& name, int32_t index) {
    return WriteDword(name, kPrefCsrc, uint32_t(index));
}

uint32_t ReadPrefSampleRate(const std::string& name) {
    const uint32_t rate = ReadDword(name, kPrefSRate, AsioDefaultSampleRate);
    // Both limits are themselves accepted: 4000 stays, 3999 becomes 44100. The check sits in the
    // reader because WritePrefSampleRate stores any rate as given.
    return rate < AsioMinimumSampleRate || rate > AsioMaximumSampleRate ? AsioDefaultSampleRate : rate;
}

int WritePrefSampleRate(const std::string& name, uint32_t rate) { return WriteDword(name, kPrefSRate, rate); }

uint32_t ReadDevSelMode(const std::string& name) {
    const uint32_t mode = ReadDword(name, kDevSelMode, 0);
    return mode == 1 ? 1 : 0;
}

int WriteDevSelMode(const std::string& name, uint32_t mode) { return WriteDword(name, kDevSelMode, mode); }

int WriteEmuAsioFormat18(const std::string& name, uint32_t enabled) {
    return WriteDword(name, kEmuAsioFormat18, enabled);
}

std::string AliasValueName(uint32_t device_id) {
    // Room for the eight digits of the largest id, ffffffff, and the terminator. Id 0x1A2B gives
    // "1a2b".
    char text[9];
    std::snprintf(text, sizeof text, "%x", unsigned(device_id));
    return text;
}

std::string ReadDeviceAlias(const std::string& name, uint32_t device_id, const std::string& own_name) {
    SettingsKey key(name, true);
    if (!key) return own_name;
    const std::string value_name = AliasValueName(device_id);
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key.get(), value_name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ || size == 0)
        return own_name;
    // If the value grows between the two queries, the second fails and own_name is answered; if it
    // shrinks, size holds the new length for the scan below.
    std::vector<char> data(size);
    if (RegQueryValueExA(key.get(), value_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return own_name;
    // The stored text need not carry its terminator.
    std::string alias(data.data(), strnlen(data.data(), size));
    if (alias.size() > AsioAliasChars) alias.resize(AsioAliasChars);
    return alias;
}

int WriteDeviceAlias(const std::string& name, uint32_t device_id, const std::string& alias) {
    SettingsKey key(name, false);
    if (!key) return 0;
    // Stops at an embedded null character, then at the limit: a 40-character alias is stored as
    // its first 31.
    const std::string text = alias.substr(0, std::min(AsioAliasChars, strnlen(alias.c_str(), alias.size())));
    // A REG_SZ length counts the terminator, hence the added 1.
    return RegSetValueExA(key.get(), AliasValueName(device_id).c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(text.c_str()), DWORD(text.size() + 1)) == ERROR_SUCCESS
               ? 1
               : 0;
}
