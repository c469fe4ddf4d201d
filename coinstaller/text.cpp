/*
 * Converts between UTF-8 and UTF-16 and offers trimming and caseless comparison for the registry
 * and file code. Each function returns a new string and leaves its input alone; the two
 * comparisons fold both sides through Lower.
 */
#include "text.h"

#include "windows.h"

namespace coinst {

std::string Utf8Of(std::u16string_view text) {
    if (text.empty()) return {};
    // The first call only measures. Since the length is passed explicitly, no terminator is
    // counted and the result has exactly the text's bytes.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string result(size_t(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), result.data(), bytes, nullptr, nullptr);
    return result;
}

std::u16string WideOf(std::string_view text) {
    if (text.empty()) return {};
    const int chars = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    if (chars <= 0) return {};
    std::u16string result(size_t(chars), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), result.data(), chars);
    return result;
}

std::u16string Trimmed(std::u16string_view text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && text[first] <= u' ') ++first;
    while (last > first && text[last - 1] <= u' ') --last;
    // For text made up of blanks alone the two ends meet, and the result is empty.
    return std::u16string(text.substr(first, last - first));
}

std::u16string Lower(std::u16string_view text) {
    std::u16string result(text);
    // Only A to Z change; accented letters keep their case and so compare as different.
    for (auto& c : result)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return result;
}

std::u16string Upper(std::u16string_view text) {
    std::u16string result(text);
    for (auto& c : result)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return result;
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == Lower(prefix);
}

bool ContainsNoCase(std::u16string_view text, std::u16string_view part) {
    // An empty part is found in any text.
    return Lower(text).find(Lower(part)) != std::u16string::npos;
}

}  // namespace coinst
