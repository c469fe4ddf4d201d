// The global atom table of the desktop: strings shared by every process,
// compared without case, each add counted; integer atoms ("#123" or
// MAKEINTATOM) are their number and never stored.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "nt/process.h"
#include "user_mode.h"

namespace {

// Divides the number space: string atoms run from here to 0xFFFF, integer atoms lie below, and 0
// means no atom.
constexpr ATOM kFirstStringAtom = 0xC000;
constexpr size_t kMaxAtomLength = 255;

struct Entry {
    // The spelling of the first add; later adds that differ in case do not change it.
    std::u16string text;
    uint32_t count;
};

// Guards both g_atoms and g_next.
std::mutex g_lock;
std::map<ATOM, Entry> g_atoms;
// Where the next search for a free number starts. It moves on after each try, so a freed number is
// not handed out again at once.
ATOM g_next = kFirstStringAtom;

// Folds ASCII letters alone; other characters must match exactly.
std::u16string Folded(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out)
        if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    return out;
}

// An integer atom: MAKEINTATOM(n) or "#n" (decimal), 1..0xBFFF. *is_integer
// false: a string to look up.
ATOM IntegerAtomOf(LPCWSTR text, bool* is_integer, bool* valid) {
    *valid = true;
    // Must come before text is read: a value this small is a number in pointer form, not an
    // address.
    if (reinterpret_cast<uintptr_t>(text) < 0x10000) {
        *is_integer = true;
        const auto value = ATOM(reinterpret_cast<uintptr_t>(text));
        *valid = value != 0 && value < kFirstStringAtom;
        return value;
    }
    *is_integer = false;
    if (text[0] != u'#') return 0;
    uint32_t value = 0;
    size_t i = 1;
    // The bound on value ends the loop before the 32-bit sum could wrap.
    for (; text[i] >= u'0' && text[i] <= u'9' && value < 0x10000; ++i) value = value * 10 + (text[i] - u'0');
    // "#" alone or "#12a" is not a number and is treated as an ordinary string.
    if (i == 1 || text[i] != 0) return 0;
    *is_integer = true;
    *valid = value != 0 && value < kFirstStringAtom;
    return ATOM(value);
}

// The caller holds g_lock and passes text already folded. The scan is linear because the map is
// ordered by atom, not by text.
ATOM FindLocked(const std::u16string& folded) {
    for (auto& [atom, entry] : g_atoms)
        if (Folded(entry.text) == folded) return atom;
    return 0;
}

}  // namespace

using sim::win32::CallingProcess;
using sim::win32::Fail;

extern "C" {

ATOM WINAPI GlobalAddAtomW(LPCWSTR lpString) {
    CallingProcess("GlobalAddAtomW");
    if (!lpString) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool integer, valid;
    const ATOM number = IntegerAtomOf(lpString, &integer, &valid);
    // Integer atoms return before the lock, as they touch no shared state.
    if (integer) {
        if (!valid) Fail(ERROR_INVALID_PARAMETER);
        return valid ? number : 0;
    }
    const std::u16string text(lpString);
    if (text.empty() || text.size() > kMaxAtomLength) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard guard(g_lock);
    if (ATOM atom = FindLocked(Folded(text))) {
        // Each further add needs its own GlobalDeleteAtom before the entry goes away.
        ++g_atoms[atom].count;
        return atom;
    }
    // 0x4000 tries visit each number from 0xC000 to 0xFFFF once, with g_next wrapping at the end,
    // so running out means the table is full.
    for (uint32_t tries = 0; tries < 0x4000; ++tries) {
        const ATOM atom = g_next;
        g_next = g_next == 0xFFFF ? kFirstStringAtom : ATOM(g_next + 1);
        if (!g_atoms.count(atom)) {
            g_atoms[atom] = Entry{text, 1};
            return atom;
        }
    }
    Fail(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
}

// A lookup leaves the count as it is, so it does not keep the atom alive.
ATOM WINAPI GlobalFindAtomW(LPCWSTR lpString) {
    CallingProcess("GlobalFindAtomW");
    if (!lpString) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool integer, valid;
    const ATOM number = IntegerAtomOf(lpString, &integer, &valid);
    if (integer) return valid ? number : 0;
    std::lock_guard guard(g_lock);
    const ATOM atom = FindLocked(Folded(lpString));
    if (!atom) Fail(ERROR_FILE_NOT_FOUND);
    return atom;
}

// Returns 0 on success and the atom itself on failure.
ATOM WINAPI GlobalDeleteAtom(ATOM nAtom) {
    CallingProcess("GlobalDeleteAtom");
    if (nAtom < kFirstStringAtom) return 0;  // integer atoms are not stored
    std::lock_guard guard(g_lock);
    auto it = g_atoms.find(nAtom);
    if (it == g_atoms.end()) {
        Fail(ERROR_INVALID_HANDLE);
        return nAtom;
    }
    if (--it->second.count == 0) g_atoms.erase(it);
    return 0;
}

UINT WINAPI GlobalGetAtomNameW(ATOM nAtom, LPWSTR lpBuffer, int nSize) {
    CallingProcess("GlobalGetAtomNameW");
    if (!lpBuffer || nSize <= 0) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string text;
    if (nAtom && nAtom < kFirstStringAtom) {
        const std::string number = "#" + std::to_string(nAtom);
        text.assign(number.begin(), number.end());
    } else {
        // The name is copied out under the lock, so the entry may be deleted while the caller's
        // buffer is being filled.
        std::lock_guard guard(g_lock);
        auto it = g_atoms.find(nAtom);
        if (it == g_atoms.end()) {
            Fail(ERROR_INVALID_HANDLE);
            return 0;
        }
        text = it->second.text;
    }
    // One place is kept for the terminator: with nSize 4, "Hello" is stored as "Hel" and 3 is
    // returned. nSize is at least 1 here, so the subtraction cannot go below zero.
    const size_t count = std::min(text.size(), size_t(nSize - 1));
    std::memcpy(lpBuffer, text.data(), count * sizeof(WCHAR));
    lpBuffer[count] = 0;
    return UINT(count);
}

}  // extern "C"
