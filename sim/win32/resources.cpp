// Module resources: string tables (LoadString) and version information
// (GetFileVersionInfo, VerQueryValue), as modules register them
// (module_resources.h).
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "module_resources.h"
#include "modules.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

// Keeps one ResourceTable per module in a process-wide map and answers the Windows string and
// version calls from it. Registering finds the module from an address inside it; lookups copy the
// table out under the lock and then work without it. Version data takes two stages:
// GetFileVersionInfoSizeA and GetFileVersionInfoA flatten a module's record into a block in the
// caller's memory, and VerQueryValueA reads that block and not the map. The lock and the map are
// allocated once and not freed, so they still exist while static objects are destroyed at exit.
std::mutex& ResourcesLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::map<HMODULE, ResourceTable>& Tables() {
    static auto* tables = new std::map<HMODULE, ResourceTable>;
    return *tables;
}

// Hands out a copy, so the lock covers the map lookup alone and a later registration cannot change
// the table under the reader.
bool TableOf(HMODULE module, ResourceTable* table) {
    std::lock_guard guard(ResourcesLock());
    auto it = Tables().find(module);
    if (it == Tables().end()) return false;
    *table = it->second;
    return true;
}

// The text pointer outlives both the local copy and the lock, and LoadStringW may pass it on to
// the program, so registered text has to stay in place for as long as it can be used.
const char16_t* StringOf(HMODULE module, UINT id) {
    ResourceTable table;
    if (!TableOf(module, &table)) return nullptr;
    for (size_t i = 0; i < table.string_count; ++i)
        if (table.strings[i].id == id) return table.strings[i].text;
    return nullptr;
}

// The block GetFileVersionInfoA hands out: a copy of the module's version
// record and the names it was found by, so VerQueryValueA needs no module.
struct VersionBlock {
    // VerQueryValueA rejects a block that does not begin with this value.
    static constexpr uint32_t kMagic = 0x52455653;  // "SVER"
    uint32_t magic;
    uint32_t size;
    VS_FIXEDFILEINFO fixed;
    char translation[16];
    uint32_t string_count;
    // then string_count pairs of terminated name and value
};

// Adds both terminators of each pair: name "A" with value "1.0" takes 2 + 4 = 6 bytes. The sum
// must match what GetFileVersionInfoA writes, since the caller's length is checked against nothing
// else.
size_t BlockSize(const VersionResource& version) {
    size_t size = sizeof(VersionBlock);
    for (size_t i = 0; i < version.string_count; ++i)
        size += std::strlen(version.strings[i].name) + 1 + std::strlen(version.strings[i].value) + 1;
    return size;
}

bool VersionOfFile(LPCSTR file, VersionResource* version) {
    if (!file) return false;
    // The module is looked up among those loaded: a file not loaded shows
    // no version here.
    // TODO: reading a module file's version without loading it needs the
    // file system of user mode.
    std::string name = file;
    // Only the part after the last slash of either kind counts: "C:\app\foo.dll" is looked up as
    // "foo.dll", whatever its directory.
    if (const size_t cut = name.find_last_of("\\/"); cut != std::string::npos) name = name.substr(cut + 1);
    HMODULE module = GetModuleHandleA(name.c_str());
    ResourceTable table;
    // A module may have registered strings without a version record, so the version pointer is
    // tested as well.
    if (!module || !TableOf(module, &table) || !table.version) return false;
    *version = *table.version;
    return true;
}

}  // namespace

// Any address inside the module will do. Registering the same module again replaces its whole
// table; nothing is merged.
bool RegisterModuleResources(const void* address_in_module, const ResourceTable& table) {
    HMODULE module = ModuleOfAddress(address_in_module);
    if (!module) return false;
    std::lock_guard guard(ResourcesLock());
    Tables()[module] = table;
    return true;
}

void DropModuleResources(HMODULE module) {
    std::lock_guard guard(ResourcesLock());
    Tables().erase(module);
}

}  // namespace sim::win32

using namespace sim::win32;

extern "C" {

// A buffer size of 0 hands back a read-only pointer to the string itself
// (in *(LPWSTR*)lpBuffer) and its length.
int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    const char16_t* text = StringOf(hInstance, uID);
    if (!lpBuffer) return Fail(ERROR_INVALID_PARAMETER);
    if (!text) {
        // A missing string leaves an empty one in the buffer, if there is room for a terminator.
        if (cchBufferMax > 0) lpBuffer[0] = 0;
        return Fail(ERROR_RESOURCE_NAME_NOT_FOUND);
    }
    const size_t length = std::char_traits<char16_t>::length(text);
    if (cchBufferMax == 0) {
        *reinterpret_cast<const char16_t**>(lpBuffer) = text;
        return int(length);
    }
    if (cchBufferMax < 0) return Fail(ERROR_INVALID_PARAMETER);
    // One unit is kept for the terminator: "Hello" with a buffer of 4 copies min(5, 3) = 3 units
    // and returns 3. The subtraction relies on zero and negative sizes having returned above.
    const size_t copied = std::min(length, size_t(cchBufferMax) - 1);
    std::memcpy(lpBuffer, text, copied * sizeof(char16_t));
    lpBuffer[copied] = 0;
    return int(copied);
}

// The copy is cut to the buffer (whole characters) and always terminated.
int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
    const char16_t* text = StringOf(hInstance, uID);
    if (!lpBuffer || cchBufferMax <= 0) return Fail(ERROR_INVALID_PARAMETER);
    lpBuffer[0] = 0;
    if (!text) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND);
    const std::u16string_view wide(text);
    size_t used = 0;
    for (size_t i = 0; i < wide.size(); ++i) {
        // A high surrogate is converted together with the unit after it, because half a pair has
        // no UTF-8 form of its own.
        size_t units = (wide[i] >= 0xD800 && wide[i] < 0xDC00 && i + 1 < wide.size()) ? 2 : 1;
        const std::string piece = Utf16ToUtf8(wide.substr(i, units));
        // The 1 is the terminator. With a buffer of 3, "aé" stops after "a", since 1 + 2 + 1
        // exceeds 3, and the call returns 1.
        if (used + piece.size() + 1 > size_t(cchBufferMax)) break;
        std::memcpy(lpBuffer + used, piece.data(), piece.size());
        used += piece.size();
        i += units - 1;
    }
    lpBuffer[used] = 0;
    return int(used);
}

DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle) *lpdwHandle = 0;
    VersionResource version;
    if (!VersionOfFile(lptstrFilename, &version)) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return DWORD(BlockSize(version));
}

BOOL WINAPI GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData) {
    (void)dwHandle;
    VersionResource version;
    if (!VersionOfFile(lptstrFilename, &version)) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
    if (!lpData) return Fail(ERROR_INVALID_PARAMETER);
    const size_t size = BlockSize(version);
    // A short buffer is refused before anything is written; there is no partial block.
    if (dwLen < size) return Fail(ERROR_INSUFFICIENT_BUFFER);
    VersionBlock block{};
    block.magic = VersionBlock::kMagic;
    block.size = uint32_t(size);
    block.fixed = version.fixed;
    // At most 15 characters are copied into the zeroed field, so it stays terminated.
    std::strncpy(block.translation, version.translation ? version.translation : "", sizeof block.translation - 1);
    block.string_count = uint32_t(version.string_count);
    auto* out = static_cast<char*>(lpData);
    std::memcpy(out, &block, sizeof block);
    char* at = out + sizeof block;
    // Name, then value, each with its terminator: VerQueryValueA walks the pairs in this same
    // order.
    for (size_t i = 0; i < version.string_count; ++i)
        for (const char* text : {version.strings[i].name, version.strings[i].value}) {
            const size_t length = std::strlen(text) + 1;
            std::memcpy(at, text, length);
            at += length;
        }
    return TRUE;
}

// Results point into the caller's block, so they last only as long as that memory does.
BOOL WINAPI VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
    if (!pBlock || !lpSubBlock || !lplpBuffer || !puLen) return Fail(ERROR_INVALID_PARAMETER);
    VersionBlock block;
    std::memcpy(&block, pBlock, sizeof block);
    if (block.magic != VersionBlock::kMagic) return Fail(ERROR_INVALID_PARAMETER);
    auto* base = static_cast<char*>(const_cast<void*>(pBlock));
    const std::string query = lpSubBlock;
    if (query == "\\" || query.empty()) {
        *lplpBuffer = base + offsetof(VersionBlock, fixed);
        *puLen = sizeof(VS_FIXEDFILEINFO);
        return TRUE;
    }
    const std::string prefix = std::string("\\StringFileInfo\\") + block.translation + "\\";
    // The name must have at least one character after the prefix. Prefix and name are both
    // compared without regard to ASCII case.
    if (query.size() <= prefix.size() || strncasecmp(query.c_str(), prefix.c_str(), prefix.size()) != 0)
        return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
    const std::string name = query.substr(prefix.size());
    char* at = base + sizeof block;
    for (uint32_t i = 0; i < block.string_count; ++i) {
        char* entry_name = at;
        at += std::strlen(at) + 1;
        char* value = at;
        at += std::strlen(at) + 1;
        if (strcasecmp(entry_name, name.c_str()) == 0) {
            *lplpBuffer = value;
            *puLen = UINT(std::strlen(value) + 1);
            return TRUE;
        }
    }
    return Fail(ERROR_RESOURCE_NAME_NOT_FOUND);
}

}  // extern "C"
