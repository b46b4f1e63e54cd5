// Path rules of the change watcher: the recursive "..." suffix, lexical
// cleaning, the link-free canonical form, and the path errors of its walks.
// Internal to the component; plain functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tw::notify {

extern const base::Error errSkip;   // "notify: skip": do not descend below this node
extern const base::Error errDepth;  // "exceeded allowed iteration count (circular symlink?)"

// "op path: cause", keeping cause (and its system error number) in the chain.
base::Error pathError(std::string_view op, std::string_view path, const base::Error& cause);

// Lexical cleaning: repeated "/" folded, "." and ".." resolved, no trailing
// "/"; "" becomes ".".
std::string cleanPath(std::string_view p);
// a + "/" + b, cleaned.
std::string joinPath(std::string_view a, std::string_view b);
// At the last "/": the part before and the part after; without "/", "" and p.
std::pair<std::string_view, std::string_view> split(std::string_view p);

// Absolute and clean, with every symbolic link along the path resolved.
// More than 128 steps fail with the path error "canonical" around errDepth.
base::Result<std::string> canonical(std::string_view p);

struct cleanedPath {
  std::string path;  // canonical
  bool recursive = false;
};
// A path ending in "..." asks for a recursive registration of the rest.
base::Result<cleanedPath> cleanpath(std::string_view p);

}  // namespace tw::notify
