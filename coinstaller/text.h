#pragma once
// Text helpers of the co-installer: UTF-8 and UTF-16, trimming and the
// case folding of names and data compared in any case (ASCII letters, as
// the registry's names and file names of the package are).
#include <string>
#include <string_view>

namespace coinst {

std::string Utf8Of(std::u16string_view text);
std::u16string WideOf(std::string_view text);

// Without leading and trailing blanks and control characters.
std::u16string Trimmed(std::u16string_view text);
std::u16string Lower(std::u16string_view text);
std::u16string Upper(std::u16string_view text);
// `text` begins with `prefix`, compared in lower case.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix);
// `text` contains `part`, compared in lower case.
bool ContainsNoCase(std::u16string_view text, std::u16string_view part);

}  // namespace coinst
