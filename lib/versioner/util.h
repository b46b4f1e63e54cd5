// Version tags in archived file names ("report~20240131-235959.pdf") and
// the names every strategy shares. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tw::versioner {

// The versions store inside a folder, relative to its root.
inline constexpr std::string_view kVersionsDir = ".tarnwick/Archive";
// Reference layout of a version tag: local time, 15 characters.
inline constexpr std::string_view TimeFormat = "20060102-150405";
// A glob pattern that matches exactly one tag.
inline constexpr std::string_view kTagGlobPattern =
    "[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]-[0-9][0-9][0-9][0-9][0-9][0-9]";

// Archive's answer for a symbolic link: callers hand only files.
extern const base::Error ErrSymlink;  // "bug: attempting to version a symlink"

// The path with "~" and the tag inserted before the base name's last
// extension: TagFilename("dir/report.pdf", T) is "dir/report~T.pdf",
// TagFilename("README", T) is "README~T", TagFilename(".bashrc", T) is
// "~T.bashrc".
std::string TagFilename(std::string_view path, std::string_view tag);

// The tag of a tagged path (the text after the last "~" of its last element
// holding no "." or "~", followed by at most one extension), or "" when there
// is none.
std::string ExtractTag(std::string_view path);

// The path without its tag, and the tag. Both are empty when the path has
// no tag or carries it in the older form, after the extension
// ("report.pdf~T"), which cannot be taken apart.
std::pair<std::string, std::string> UntagFilename(std::string_view path);

}  // namespace tw::versioner
