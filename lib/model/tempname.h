// The temporary file of an item being pulled: ".tarnwick/", the upper-case
// hexadecimal MD5 of the item's folder-relative name, ".tmp". The pullers
// write it, the block-request handler reads from it and removing a folder
// deletes such files. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tw::model {

// The folder-relative path of the name's temporary file (always under
// ".tarnwick", whatever marker name the folder configures).
std::string TempName(std::string_view name);
// True for a path TempName can give: ".tarnwick/" + 32 upper-case
// hexadecimal characters + ".tmp".
bool IsTempName(std::string_view path);

}  // namespace tw::model
