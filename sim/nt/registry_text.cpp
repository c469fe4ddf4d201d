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

std::string Quoted(std::u16string_view text) {
    std::string out = "\"";
    for (char c : Utf16ToUtf8(text)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// REG_SZ data that the quoted form reproduces exactly: one terminator, at
// the end, and nothing else that is zero.
bool IsPlainString(const std::vector<uint8_t>& data) {
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    auto text = WcharsOf(data);
    return text.back() == 0 && text.find(u'\0') == text.size() - 1;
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

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::optional<std::vector<Operation>> Parse() {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
        if (text_.substr(pos_, kHeader.size()) != kHeader) return std::nullopt;
        pos_ += kHeader.size();
        if (!LineEnd()) return std::nullopt;
        while (true) {
            Blanks();
            if (pos_ == text_.size()) return std::move(operations_);
            char c = text_[pos_];
            bool ok = c == '\r' || c == '\n' ? LineEnd()
                      : c == ';'             ? SkipLine()
                      : c == '['             ? Section()
                      : c == '"' || c == '@' ? ValueLine()
                                             : false;
            if (!ok) return std::nullopt;
        }
    }

private:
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

    bool Section() {
        size_t end = text_.find('\n', pos_);
        if (end == std::string_view::npos) end = text_.size();
        std::string_view line = text_.substr(pos_ + 1, end - pos_ - 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (line.empty() || line.back() != ']') return false;
        line.remove_suffix(1);
        bool remove = !line.empty() && line.front() == '-';
        if (remove) line.remove_prefix(1);
        auto path = KernelPathOf(line);
        if (!path || line.empty() || line.front() == '\\') return false;
        pos_ = end;
        current_ = *path;
        operations_.push_back({remove ? Operation::kDeleteKey : Operation::kCreateKey, current_, {}});
        if (remove) current_.clear();  // values after a deleted key have no key
        return LineEnd();
    }

    std::optional<std::u16string> QuotedText() {
        if (!Take("\"")) return std::nullopt;
        std::string out;
        while (true) {
            if (pos_ == text_.size()) return std::nullopt;
            char c = text_[pos_++];
            if (c == '"') return Utf8ToUtf16(out);
            if (c == '\\') {
                char next = Peek();
                if (next != '\\' && next != '"') return std::nullopt;
                c = next;
                ++pos_;
            }
            out += c;
        }
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    std::optional<uint64_t> HexNumber(size_t max_digits) {
        uint64_t number = 0;
        size_t digits = 0;
        while (digits < max_digits && HexDigit(Peek()) >= 0) {
            number = number << 4 | uint64_t(HexDigit(Peek()));
            ++pos_;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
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
        operations_.push_back(std::move(op));
        return LineEnd();
    }

    std::string_view text_;
    size_t pos_ = 0;
    std::u16string current_;  // the key of the section being read
    std::vector<Operation> operations_;
};

}  // namespace

std::string ExportText() {
    std::string out = std::string(kHeader) + "\n\n";
    VisitTree([&](const Key& key) {
        if (key.is_volatile) return;  // and so is everything below it
        std::string path = DisplayPathOf(key.path);
        if (path.empty() || (key.is_hive_root && key.values.empty())) return;
        out += "[" + path + "]\n";
        for (const auto& value : key.values) AppendValue(out, value);
        out += "\n";
    });
    return out;
}

bool ImportText(std::string_view text) {
    auto operations = Parser(text).Parse();
    if (!operations) return false;
    for (const auto& op : *operations) {
        KeyPtr key;
        NTSTATUS status = STATUS_SUCCESS;
        switch (op.kind) {
            case Operation::kCreateKey:
                status = CreateKey(nullptr, op.path, false, true, key);
                break;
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
        if (!NT_SUCCESS(status)) return false;
    }
    return true;
}

}  // namespace sim::nt::registry
