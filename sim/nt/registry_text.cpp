#include "registry_text.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "km/registry.h"
#include "ntstatus.h"
#include "registry_names.h"
#include "registry_tree.h"

namespace sim::nt::registry {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// regedit wraps hex data once a line passes this many columns.
constexpr size_t kHexWrapColumn = 76;

// What a line-based reader of the export takes for a line break or cannot
// show: controls but the tab, NEL and the other C1 controls, the line and
// paragraph separators.
bool BreaksALine(char16_t c) {
    return (c < 0x20 && c != u'\t') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}
bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Text that a line can carry as it is: valid UTF-16 without breaking
// characters.
bool IsLineText(std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (BreaksALine(c) || IsLowSurrogate(c)) return false;
        if (IsHighSurrogate(c)) {
            if (i + 1 == text.size() || !IsLowSurrogate(text[i + 1])) return false;
            ++i;
        }
    }
    return true;
}

// Quoted text: backslash and quote escaped; line breaks as \r and \n, and
// whatever else a line cannot carry (other controls, lone surrogates) as
// \u and four hex digits, so the text stays on its line and is UTF-8.
std::string Quoted(std::u16string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c == u'\\' || c == u'"') {
            out += '\\';
            out += char(c);
        } else if (c == u'\n') {
            out += "\\n";
        } else if (c == u'\r') {
            out += "\\r";
        } else if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            out += Utf16ToUtf8(text.substr(i, 2));
            ++i;
        } else if (BreaksALine(c) || IsHighSurrogate(c) || IsLowSurrogate(c)) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
            out += escape;
        } else {
            out += Utf16ToUtf8(text.substr(i, 1));
        }
    }
    return out + "\"";
}

// REG_SZ data that the quoted form reproduces exactly: one terminator, at
// the end, and text a line can carry; anything else goes as hex(1).
bool IsPlainString(const std::vector<uint8_t>& data) {
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    auto text = WcharsOf(data);
    if (text.back() != 0 || text.find(u'\0') != text.size() - 1) return false;
    text.pop_back();
    return IsLineText(text);
}

// A section's path, as regedit writes it where every name is line text;
// otherwise quoted (the backslashes between names doubled), which no name
// can begin with, as every path begins with its root.
std::string SectionPath(std::u16string_view kernel_path) {
    const std::string display = DisplayPathOf(kernel_path);
    const std::u16string text = Utf8ToUtf16(display);
    return IsLineText(text) ? display : Quoted(text);
}

void AppendHexList(std::string& out, size_t line_start, const std::vector<uint8_t>& data) {
    char digits[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(digits, sizeof digits, "%02x", data[i]);
        out += digits;
        if (i + 1 == data.size()) break;
        out += ',';
        if (out.size() - line_start > kHexWrapColumn) {
            out += "\\\n  ";
            line_start = out.size() - 2;
        }
    }
}

void AppendValue(std::string& out, const Value& value) {
    size_t line_start = out.size();
    out += value.name.empty() ? "@" : Quoted(value.name);
    out += '=';
    if (value.type == REG_SZ && IsPlainString(value.data)) {
        auto text = WcharsOf(value.data);
        text.pop_back();
        out += Quoted(text);
    } else if (value.type == REG_DWORD && value.data.size() == 4) {
        char dword[16];
        std::snprintf(
            dword, sizeof dword, "dword:%08x",
            unsigned(value.data[0] | value.data[1] << 8 | value.data[2] << 16 | unsigned(value.data[3]) << 24));
        out += dword;
    } else {
        char prefix[24];
        if (value.type == REG_BINARY)
            std::snprintf(prefix, sizeof prefix, "hex:");
        else
            std::snprintf(prefix, sizeof prefix, "hex(%x):", unsigned(value.type));
        out += prefix;
        AppendHexList(out, line_start, value.data);
    }
    out += '\n';
}

struct Operation {
    enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind;
    std::u16string path;
    Value value;
};

// What a text gives: its operations, and whether any line of it could not be
// read (those lines are left out, the rest is kept).
struct Parsed {
    std::vector<Operation> operations;
    bool whole = true;
};

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Nullopt when the text is no registry export at all (no header).
    std::optional<Parsed> Parse() {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
        if (text_.substr(pos_, kHeader.size()) != kHeader) return std::nullopt;
        pos_ += kHeader.size();
        if (!LineEnd()) return std::nullopt;
        while (true) {
            Blanks();
            if (pos_ == text_.size()) return std::move(parsed_);
            const size_t start = pos_;
            const char c = text_[pos_];
            const bool section = c == '[';
            bool ok = c == '\r' || c == '\n' ? LineEnd()
                      : c == ';'             ? SkipLine()
                      : section              ? Section()
                      : c == '"' || c == '@' ? ValueLine()
                                             : false;
            if (!ok) Skip(start, section);
        }
    }

private:
    // A line that cannot be read is left out with the continuation lines
    // that follow it (they begin with a blank); after a section that cannot
    // be read its values have no key until the next section.
    void Skip(size_t start, bool section) {
        parsed_.whole = false;
        if (section) current_.clear();
        pos_ = start;
        do {
            SkipToNextLine();
        } while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t'));
    }
    void SkipToNextLine() {
        const size_t end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
    }

    char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool Take(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }
    void Blanks() {
        while (Peek() == ' ' || Peek() == '\t') ++pos_;
    }
    // Blanks, then the end of the line (LF or CRLF) or of the text.
    bool LineEnd() {
        Blanks();
        if (pos_ == text_.size()) return true;
        Take("\r");
        return Take("\n");
    }
    bool SkipLine() {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        return LineEnd();
    }

    // "[path]" or "[-path]", the path as regedit writes it or quoted.
    bool Section() {
        Take("[");
        const bool remove = Take("-");
        std::optional<std::u16string> path;
        if (Peek() == '"') {
            auto text = QuotedText();
            if (!text || !Take("]") || !LineEnd()) return false;
            path = KernelPathOf(Utf16ToUtf8(*text));
            if (!path || text->empty() || text->front() == u'\\') return false;
        } else {
            size_t end = text_.find('\n', pos_);
            if (end == std::string_view::npos) end = text_.size();
            std::string_view line = text_.substr(pos_, end - pos_);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
                line.remove_suffix(1);
            if (line.empty() || line.back() != ']') return false;
            line.remove_suffix(1);
            path = KernelPathOf(line);
            if (!path || line.empty() || line.front() == '\\') return false;
            pos_ = end;
            if (!LineEnd()) return false;
        }
        current_ = *path;
        parsed_.operations.push_back({remove ? Operation::kDeleteKey : Operation::kCreateKey, current_, {}});
        if (remove) current_.clear();  // values after a deleted key have no key
        return true;
    }

    // Quoted text on one line: \\ and \" as regedit writes them, \n and \r
    // for line breaks, \u and four hex digits for any other UTF-16 unit.
    std::optional<std::u16string> QuotedText() {
        if (!Take("\"")) return std::nullopt;
        std::u16string out;
        std::string run;  // UTF-8 up to the next escape
        while (true) {
            if (pos_ == text_.size()) return std::nullopt;
            const char c = text_[pos_++];
            if (c == '\n' || c == '\r') return std::nullopt;
            if (c == '"') return out + Utf8ToUtf16(run);
            if (c != '\\') {
                run += c;
                continue;
            }
            out += Utf8ToUtf16(run);
            run.clear();
            const char next = Peek();
            ++pos_;
            if (next == '\\' || next == '"') {
                out += char16_t(next);
            } else if (next == 'n') {
                out += u'\n';
            } else if (next == 'r') {
                out += u'\r';
            } else if (next == 'u') {
                auto unit = HexNumber(4, 4);
                if (!unit) return std::nullopt;
                out += char16_t(*unit);
            } else {
                return std::nullopt;
            }
        }
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // From `min_digits` (at least one) to `max_digits` hex digits.
    std::optional<uint64_t> HexNumber(size_t max_digits, size_t min_digits = 1) {
        uint64_t number = 0;
        size_t digits = 0;
        while (digits < max_digits && HexDigit(Peek()) >= 0) {
            number = number << 4 | uint64_t(HexDigit(Peek()));
            ++pos_;
            ++digits;
        }
        if (digits == 0 || digits < min_digits) return std::nullopt;
        return number;
    }

    // Bytes "xx,xx,..." with "\" continuing the list on the next line.
    std::optional<std::vector<uint8_t>> HexList() {
        std::vector<uint8_t> bytes;
        while (true) {
            Blanks();
            if (Peek() == '\\') {
                ++pos_;
                if (pos_ == text_.size() || !LineEnd()) return std::nullopt;
                continue;
            }
            if (HexDigit(Peek()) < 0) return bytes;
            auto byte = HexNumber(2);
            bytes.push_back(uint8_t(*byte));
            Blanks();
            if (!Take(",")) return bytes;
        }
    }

    bool ValueLine() {
        if (current_.empty()) return false;
        Operation op{Operation::kSetValue, current_, {}};
        if (!Take("@")) {
            auto name = QuotedText();
            if (!name) return false;
            op.value.name = std::move(*name);
        }
        Blanks();
        if (!Take("=")) return false;
        Blanks();
        if (Peek() == '"') {
            auto text = QuotedText();
            if (!text) return false;
            op.value.type = REG_SZ;
            op.value.data = StringData(*text);
        } else if (Take("-")) {
            op.kind = Operation::kDeleteValue;
        } else if (Take("dword:")) {
            auto number = HexNumber(8);
            if (!number) return false;
            op.value.type = REG_DWORD;
            for (int shift = 0; shift < 32; shift += 8) op.value.data.push_back(uint8_t(*number >> shift));
        } else {
            if (Take("hex(")) {
                auto type = HexNumber(8);
                if (!type || !Take(")")) return false;
                op.value.type = ULONG(*type);
            } else if (Take("hex")) {
                op.value.type = REG_BINARY;
            } else {
                return false;
            }
            if (!Take(":")) return false;
            auto bytes = HexList();
            if (!bytes) return false;
            op.value.data = std::move(*bytes);
        }
        if (!LineEnd()) return false;
        parsed_.operations.push_back(std::move(op));
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
    std::u16string current_;  // the key of the section being read
    Parsed parsed_;
};

}  // namespace

std::string ExportText() {
    std::string out = std::string(kHeader) + "\n\n";
    VisitTree([&](const Key& key) {
        if (key.is_volatile) return;  // and so is everything below it
        if (DisplayPathOf(key.path).empty() || (key.is_hive_root && key.values.empty())) return;
        // Appended piece by piece: `literal + string&&` inserts at the front,
        // where GCC 12 under -O3 warns of a memcpy overlap (-Wrestrict) that
        // cannot happen (a false positive of that compiler).
        out += '[';
        out += SectionPath(key.path);
        out += "]\n";
        for (const auto& value : key.values) AppendValue(out, value);
        out += "\n";
    });
    return out;
}

bool ImportText(std::string_view text) {
    auto parsed = Parser(text).Parse();
    if (!parsed) return false;
    bool whole = parsed->whole;
    for (const auto& op : parsed->operations) {
        KeyPtr key;
        NTSTATUS status = STATUS_SUCCESS;
        switch (op.kind) {
        case Operation::kCreateKey: status = CreateKey(nullptr, op.path, false, true, key); break;
        case Operation::kDeleteKey:
            if (NT_SUCCESS(OpenKey(nullptr, op.path, key))) status = DeleteTree(key);
            break;
        case Operation::kSetValue:
            status = OpenKey(nullptr, op.path, key);
            if (NT_SUCCESS(status))
                status = SetValue(key, op.value.name, op.value.type, op.value.data.data(), op.value.data.size());
            break;
        case Operation::kDeleteValue:
            if (NT_SUCCESS(OpenKey(nullptr, op.path, key))) DeleteValue(key, op.value.name);
            break;
        }
        // A key that cannot be made (and the values under it) is left out;
        // the rest of the text is still applied.
        if (!NT_SUCCESS(status)) whole = false;
    }
    return whole;
}

}  // namespace sim::nt::registry
