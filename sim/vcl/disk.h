#pragma once
// Inside the library: the files of the C: drive as the library's own file
// routines reach them, through the Win32 file API of the calling process.
#include <optional>
#include <string>

namespace sim::vcl {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& windows_path);
// Creates or truncates the file and writes `bytes`, flushed; false when any
// step fails (the file may then be partly written).
bool WriteWholeFile(const std::string& windows_path, const std::string& bytes);
// Moves `from` over `to`, replacing it in one step.
bool ReplaceWith(const std::string& from, const std::string& to);

}  // namespace sim::vcl
