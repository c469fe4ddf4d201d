/*
 * Converts text between UTF-8 and UTF-16 with two calls each way: the first asks for the length,
 * the second fills a string of exactly that size.
 */
#include "wide_text.h"

#include "windows.h"

std::u16string WideOf(const String& text) {
    if (text.empty()) return {};
    const int count = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    // A count of 0 means the conversion failed; the result is then empty.
    std::u16string wide(size_t(count > 0 ? count : 0), u'\0');
    if (count > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), count);
    return wide;
}

String Utf8Of(const std::u16string& text) {
    if (text.empty()) return {};
    const int count = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    String out(size_t(count > 0 ? count : 0), '\0');
    if (count > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), count, nullptr, nullptr);
    return out;
}
