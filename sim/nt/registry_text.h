#pragma once
// Inside the stand-in: the registry as the text of a registry export
// ("Windows Registry Editor Version 5.00"), and that text read back.
#include <string>
#include <string_view>

namespace sim::nt::registry {

// Every non-volatile key, parents first, values in the order written.
std::string ExportText();

// Merges an export into the tree ("[-key]" and "name"=- delete). The whole
// text is parsed before anything is applied: false on a syntax error (and
// nothing changed) or when a key cannot be created.
bool ImportText(std::string_view text);

}  // namespace sim::nt::registry
