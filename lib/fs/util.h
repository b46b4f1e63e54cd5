// Path rules shared by every Filesystem: the canonical folder-relative form,
// rooting a relative path under a folder root, and home expansion. Pure
// functions of their arguments (ExpandTilde also reads HOME); any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::fs {

// "no home directory found - set $HOME (or the platform equivalent)"
extern const base::Error errNoHome;

// The canonical folder-relative form: cleaned, no leading "/", "." for the
// root. Refuses with ErrNotRelative a path starting "//" or escaping upwards,
// and with ErrInvalidFilename one holding a NUL byte.
base::Result<std::string> Canonicalize(std::string_view path);

// Replaces a leading "~" or "~/" with $HOME; other paths are unchanged.
base::Result<std::string> ExpandTilde(std::string_view path);

// Lexical cleaning: one "/" between elements, no "." elements, ".." eats the
// element before it (and vanishes right after a leading "/"), no trailing
// "/" except for "/" itself; the empty result is ".".
std::string cleanPath(std::string_view path);

// The absolute path that the folder-relative rel names under root; the root
// itself keeps its trailing "/". ErrInvalidFilename for an empty root or a
// NUL byte, ErrNotRelative for a path outside the root.
base::Result<std::string> rooted(std::string_view rel, std::string_view root);

// Removes root (ending in "/") from the front of path, then one leading "/".
std::string unrooted(std::string_view path, std::string_view root);

// The last element of a path, trailing "/" ignored; "/" for the root.
std::string baseName(std::string_view path);

// What precedes the last "/" of a slash-separated name: "." for a name
// without one, "/" for one directly below the root.
std::string dirName(std::string_view path);

// The text with the Glob metacharacters * ? [ \ escaped, so that a name
// taken into a pattern matches only itself.
std::string GlobEscape(std::string_view s);

}  // namespace tw::fs
