// Names the program keeps for itself inside a folder: its internal paths
// (the ".tarnwick" marker directory and what lies below it) and temporary
// files (base names beginning ".tw."). Pure functions; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tw::fs {

// The internal-path table, in this order.
inline constexpr std::array<std::string_view, 3> kInternalPaths = {
    ".tarnwick", ".tarnwick/IgnoreList", ".tarnwick/Archive"};
// The prefix of temporary file names.
inline constexpr std::string_view TempPrefix = ".tw.";
// Longer base names are replaced by a digest in temporary names.
inline constexpr size_t kMaxTempBaseBytes = 152;

// True for a table entry or anything below one (byte-exact, case-sensitive).
bool IsInternal(std::string_view path);
// True when the path's last element begins with ".tw.".
bool IsTemporary(std::string_view path);
// The name beside `name` that holds it while it is being written: prefix,
// base name (or the MD5 of the whole name when the base is too long), ".tmp".
std::string TempNameWithPrefix(std::string_view name, std::string_view prefix);

}  // namespace tw::fs
