/*
 * Turns path text into the forms the filesystems work with, with no system call on the paths
 * themselves. cleanPath is the base: Canonicalize cleans a name and then refuses what still points
 * upwards, and rooted joins the canonical name to a root and checks that the result stayed below
 * it. isClean lets cleanPath and rooted skip that work for paths that need none. Because
 * everything is lexical, a symbolic link in a path is not noticed here.
 */
#include "fs/util.h"

#include <cstdlib>
#include <vector>

#include "fs/filesystem.h"

namespace tw::fs {

const base::Error errNoHome =
    base::NewError("no home directory found - set $HOME (or the platform equivalent)");

namespace {

// Whether cleanPath leaves path as it is: no empty, "." or ".." element and
// no trailing "/" (but the root itself). Most paths are clean already.
bool isClean(std::string_view path) {
  if (path == "/") return true;
  // A leading "/" is stepped over, or it would read as an empty element.
  size_t i = path.starts_with('/') ? 1 : 0;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    // This also catches a trailing "/": after the slash in "a/" the remaining element is empty.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (j == path.size()) return true;
    i = j + 1;
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  if (isClean(path)) return std::string(path);
  const bool abs = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." already kept must not be eaten by the next one. "a/../../b" drops "a", then keeps
      // the second "..", giving "../b"; kept ".." elements therefore stand at the front.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!abs) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string res = abs ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) {
    if (k > 0) res.push_back('/');
    res.append(out[k]);
  }
  if (res.empty()) return ".";
  return res;
}

base::Result<std::string> Canonicalize(std::string_view path) {
  // The lexical checks below cannot see past a NUL, and the system would
  // cut the name there.
  if (path.find('\0') != std::string_view::npos) return base::Fail(ErrInvalidFilename);
  if (path.starts_with("//")) return base::Fail(ErrNotRelative);
  std::string c = cleanPath(path);
  // After cleaning, an escape can show only at the front. The slash in "../" lets a name such as
  // "..a" through.
  if (c == ".." || c.starts_with("../")) return base::Fail(ErrNotRelative);
  // An absolute path is read as relative to the folder, so "/" is the folder itself and "/../a"
  // ends as "a".
  if (c == "/") return std::string(".");
  if (c.starts_with("/")) c.erase(0, 1);
  return c;
}

base::Result<std::string> ExpandTilde(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  const char* home = std::getenv("HOME");
  // An empty HOME counts as missing; otherwise "~/f" would become "/f" at the system root.
  if (home == nullptr || *home == '\0') return base::Fail(errNoHome);
  if (path == "~") return std::string(home);
  return cleanPath(std::string(home) + "/" + std::string(path.substr(2)));
}

base::Result<std::string> rooted(std::string_view rel, std::string_view root) {
  if (root.empty() || root.find('\0') != std::string_view::npos) {
    return base::Fail(ErrInvalidFilename);
  }
  // Most names are clean and relative already, and so is the root: they
  // join as they are, without being cleaned once alone and once joined.
  std::string_view dir =
      root.size() > 1 && root.ends_with('/') ? root.substr(0, root.size() - 1) : root;
  // The short way needs no prefix check, since a clean relative name has no ".." to climb with.
  // "/" is left out because the join would give "//x", and "." is not clean, so it goes the long
  // way and gets its trailing slash.
  if (dir != "/" && !rel.empty() && rel.front() != '/' &&
      rel.find('\0') == std::string_view::npos && isClean(rel) && isClean(dir)) {
    std::string joined;
    joined.reserve(dir.size() + 1 + rel.size());
    joined.append(dir).push_back('/');
    joined.append(rel);
    return joined;
  }
  // The prefix is the root as given, not cleaned. A root such as "/data//f/" therefore refuses
  // every name, as the cleaned candidate begins "/data/f/".
  std::string prefix(root);
  if (!prefix.ends_with('/')) prefix.push_back('/');
  auto canon = Canonicalize(rel);
  if (!canon) return base::Fail(canon.error());
  std::string candidate = cleanPath(std::string(root) + "/" + *canon);
  // Cleaning took the slash off the root: "/data/f" would fail the check against "/data/f/" below.
  if (*canon == "." && !candidate.ends_with('/')) candidate.push_back('/');
  // Never refuses for the roots the constructor makes; guards other roots.
  if (!candidate.starts_with(prefix)) return base::Fail(ErrNotRelative);
  return candidate;
}

std::string unrooted(std::string_view path, std::string_view root) {
  // A path that is not below root is no error; it still loses its leading "/", so "/other/a"
  // becomes "other/a".
  if (path.starts_with(root)) path.remove_prefix(root.size());
  if (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above stops at one character, so "/" and "//" both arrive here as "/".
  if (path == "/") return "/";
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return path.empty() ? "." : std::string(path);
}

// The name is not cleaned first: "a/" gives "a", since that is what precedes its last slash.
std::string dirName(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return std::string(path.substr(0, i));
}

std::string GlobEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // "]" needs no escape: without an open "[" before it, it stands for itself.
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace tw::fs
