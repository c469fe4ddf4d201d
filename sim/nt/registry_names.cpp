/*
 * Converts registry text between the UTF-8 of the control functions and the UTF-16 of kernel
 * paths, and between strings and the bytes of a value. Paths come in through KernelPathOf, which
 * replaces a root alias such as HKLM, and go out through DisplayPathOf, which does the reverse.
 * Names compare without regard to case through one folding function. The only state is the root
 * paths, each built on first use and constant afterwards.
 */
#include "registry_names.h"

#include <cstring>

#include "control/registry.h"

namespace sim {
const char* const kCurrentUserSid = "S-1-5-21-3623811015-3361044348-30300820-1013";
}

namespace sim::nt::registry {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Picks the shortest form for the code: U+20AC falls in the three-byte branch and becomes E2 82
// AC. An unpaired surrogate takes that branch too.
void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3F));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

// Folds ASCII and Latin-1 letters only; other characters compare exactly. 0xF7 is the division
// sign, which has no upper case, and the upper case of 0xFF lies outside Latin-1.
char16_t FoldChar(char16_t c) {
    if (c >= u'a' && c <= u'z') return char16_t(c - 0x20);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 0x20);
    return c;
}

// Case-insensitive match of an ASCII alias at the start of a control path,
// ending there or at a backslash; returns the rest after the backslash.
std::optional<std::string_view> StripAlias(std::string_view path, std::string_view alias) {
    if (path.size() < alias.size()) return std::nullopt;
    for (size_t i = 0; i < alias.size(); ++i) {
        char c = path[i];
        // Only the path is folded, so the alias must be given in upper case.
        if (c >= 'a' && c <= 'z') c = char(c - 0x20);
        if (c != alias[i]) return std::nullopt;
    }
    if (path.size() == alias.size()) return std::string_view{};
    // Without this check "HKLMX" would be taken for HKLM.
    if (path[alias.size()] != '\\') return std::nullopt;
    return path.substr(alias.size() + 1);
}

// `path` equals `root` or continues below it; returns what follows the root.
std::optional<std::u16string_view> BelowRoot(std::u16string_view path, std::u16string_view root) {
    if (path.size() < root.size() || !NamesEqual(path.substr(0, root.size()), root)) return std::nullopt;
    if (path.size() == root.size()) return std::u16string_view{};
    if (path[root.size()] != u'\\') return std::nullopt;
    return path.substr(root.size());  // keeps the leading backslash
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto byte = [&](size_t k) { return uint8_t(text[k]); };
        uint8_t lead = byte(i);
        size_t extra = lead < 0x80             ? 0
                       : (lead & 0xE0) == 0xC0 ? 1
                       : (lead & 0xF0) == 0xE0 ? 2
                       : (lead & 0xF8) == 0xF0 ? 3
                                               : 4;  // not a lead byte
        if (extra == 0) {
            out += char16_t(lead);
            ++i;
            continue;
        }
        bool ok = extra <= 3 && i + extra < text.size();
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
        // three continuation bytes.
        uint32_t code = extra <= 3 ? uint32_t(lead & (0x3F >> extra)) : 0;
        for (size_t k = 1; ok && k <= extra; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80)
                ok = false;
            else
                code = code << 6 | (byte(i + k) & 0x3F);
        }
        static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. `ok` is tested first
        // because `extra` may be 4, past the end of the table.
        if (!ok || code < kMinimum[extra] || code > 0x10FFFF) {
            out += kReplacement;
            // Only one byte is skipped, so decoding resumes at the next one: C3 41 gives the
            // replacement character and then "A".
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            // A code above 0xFFFF becomes a surrogate pair: U+1F600 leaves 0xF600, which splits
            // into D83D and DE00.
            code -= 0x10000;
            out += char16_t(0xD800 | (code >> 10));
            out += char16_t(0xDC00 | (code & 0x3FF));
        } else {
            out += char16_t(code);  // includes unpaired surrogates in their 3-byte form
        }
        i += extra + 1;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // A complete pair is joined into one code. A lone surrogate is passed on as it is, and
        // Utf8ToUtf16 accepts its three-byte form, so such a name survives the round trip.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        AppendUtf8(out, c);
    }
    return out;
}

// Folding maps one character to one character, so two names fold to the same text exactly when
// NamesEqual holds.
std::u16string FoldName(std::u16string_view name) {
    std::u16string out(name);
    for (auto& c : out) c = FoldChar(c);
    return out;
}

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldChar(a[i]) != FoldChar(b[i])) return false;
    return true;
}

// An empty path gives an empty list, while a leading, trailing or doubled backslash gives nullopt.
// The parts are views into `path`, so its buffer must outlive them.
std::optional<std::vector<std::u16string_view>> SplitPath(std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    if (path.empty()) return parts;
    size_t start = 0;
    while (true) {
        size_t end = path.find(u'\\', start);
        auto part = path.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
        if (part.empty()) return std::nullopt;
        parts.push_back(part);
        if (end == std::u16string_view::npos) return parts;
        start = end + 1;
    }
}

const std::u16string& MachinePath() {
    static const std::u16string path = u"\\REGISTRY\\MACHINE";
    return path;
}

const std::u16string& UsersPath() {
    static const std::u16string path = u"\\REGISTRY\\USER";
    return path;
}

// Calling UsersPath here makes sure that the path it builds on exists, whatever the order of first
// use.
const std::u16string& CurrentUserPath() {
    static const std::u16string path = UsersPath() + u"\\" + Utf8ToUtf16(sim::kCurrentUserSid);
    return path;
}

std::optional<std::u16string> KernelPathOf(std::string_view control_path) {
    while (control_path.size() > 1 && control_path.back() == '\\') control_path.remove_suffix(1);
    // A leading backslash marks a kernel path, which is converted without checking its root.
    if (!control_path.empty() && control_path.front() == '\\') return Utf8ToUtf16(control_path);
    struct Alias {
        std::string_view name;
        std::u16string root;
    };
    const Alias aliases[] = {
        {"HKEY_LOCAL_MACHINE", MachinePath()},
        {"HKLM", MachinePath()},
        {"HKEY_CURRENT_USER", CurrentUserPath()},
        {"HKCU", CurrentUserPath()},
        {"HKEY_USERS", UsersPath()},
        {"HKU", UsersPath()},
        {"HKEY_CLASSES_ROOT", MachinePath() + u"\\SOFTWARE\\Classes"},
        {"HKCR", MachinePath() + u"\\SOFTWARE\\Classes"},
    };
    for (const auto& alias : aliases) {
        auto rest = StripAlias(control_path, alias.name);
        if (!rest) continue;
        if (rest->empty()) return alias.root;
        return alias.root + u"\\" + Utf8ToUtf16(*rest);
    }
    return std::nullopt;
}

std::string DisplayPathOf(std::u16string_view kernel_path) {
    // The current user's key lies below the users root, so it must be tried first; otherwise it
    // would be shown under HKEY_USERS.
    if (auto rest = BelowRoot(kernel_path, CurrentUserPath())) return "HKEY_CURRENT_USER" + Utf16ToUtf8(*rest);
    if (auto rest = BelowRoot(kernel_path, MachinePath())) return "HKEY_LOCAL_MACHINE" + Utf16ToUtf8(*rest);
    if (auto rest = BelowRoot(kernel_path, UsersPath())) return "HKEY_USERS" + Utf16ToUtf8(*rest);
    return {};
}

// Writes each character low byte first, then a terminator: "Hi" becomes 48 00 69 00 00 00.
std::vector<uint8_t> StringData(std::u16string_view text) {
    std::vector<uint8_t> data;
    data.reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
        data.push_back(uint8_t(c & 0xFF));
        data.push_back(uint8_t(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

std::u16string WcharsOf(const std::vector<uint8_t>& data) {
    // The halved size drops an odd last byte: five bytes give two characters. Terminators are
    // kept.
    std::u16string text(data.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char16_t(data[2 * i] | data[2 * i + 1] << 8);
    return text;
}

std::optional<std::u16string> NameOf(const UNICODE_STRING* text) {
    if (text == nullptr) return std::nullopt;
    // Length counts bytes, so an odd one cannot be UTF-16. A null Buffer is accepted with Length 0
    // and gives an empty name, which is distinct from nullopt.
    if (text->Length % 2 != 0 || (text->Length != 0 && text->Buffer == nullptr)) return std::nullopt;
    std::u16string out(text->Length / 2, u'\0');
    if (text->Length != 0) std::memcpy(out.data(), text->Buffer, text->Length);
    return out;
}

}  // namespace sim::nt::registry
