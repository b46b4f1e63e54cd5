// Directory helpers of the REST API: path completion for the folder
// picker and the sorted subdirectory names of a directory. Stateless; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::tarnwick {

// The directories matching a typed path, each ending in "/", in glob
// order: "" gives the roots (nullopt when they cannot be listed); a leading
// "~" is the home directory; a text without "/" is searched in the working
// directory. Never fails otherwise: no match is an empty list.
std::optional<std::vector<std::string>> browseFiles(std::string_view current);

// The names of the directories directly inside dir, sorted; nullopt when
// dir cannot be opened or read.
std::optional<std::vector<std::string>> dirNames(const std::string& dir);

}  // namespace tw::tarnwick
