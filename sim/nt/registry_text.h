#pragma once
// Inside the stand-in: the registry as the text of a registry export
// ("Windows Registry Editor Version 5.00"), and that text read back.
#include <string>
#include <string_view>

namespace sim::nt::registry {

// Every non-volatile key, parents first, values in the order written. Every
// line is whole UTF-8 text: names that a line cannot carry (line breaks,
// other controls, lone surrogates) are quoted with \n, \r and \uXXXX
// escapes, a section path holding one as quoted text, and such strings go
// as hex(1).
std::string ExportText();

// Merges an export into the tree ("[-key]" and "name"=- delete). Text
// without the header is refused (false, nothing changed). Otherwise every
// line that can be read is applied; a line that cannot (or a key that
// cannot be created) is left out, with the values of a section left out,
// and the answer is false.
bool ImportText(std::string_view text);

}  // namespace sim::nt::registry
