/*
 * Finds directories for a path being typed and lists the subdirectories of a given one. The first
 * splits the text into a directory and a name prefix and globs there; the second reads the
 * directory itself and sorts the names.
 */
#include "gui_browse.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "fs/filesystem.h"
#include "fs/util.h"

namespace tw::tarnwick {

namespace {

// All but the last element of a path, cleaned; "." when there is none.
std::string dirOf(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut, so "/etc" gives the root and not an empty path.
  return fs::cleanPath(p.substr(0, slash + 1));
}

std::string join(const std::string& dir, const std::string& name) {
  return fs::cleanPath(dir + "/" + name);
}

}  // namespace

std::optional<std::vector<std::string>> browseFiles(std::string_view current) {
  if (current.empty()) {
    auto roots = fs::NewFilesystem(fs::FilesystemTypeBasic, "")->Roots();
    if (!roots) return std::nullopt;
    return *roots;
  }
  std::string expanded = fs::ExpandTilde(current).value_or("");
  // A trailing slash asks for the content of the directory. If expansion dropped it, the last
  // element would be taken as a prefix.
  if (current.ends_with('/') && !expanded.ends_with('/')) expanded.push_back('/');
  const std::string searchDir = dirOf(expanded);
  std::string searchName;
  // "/home/us" looks in "/home" for "us*"; without a slash, rfind plus one wraps to 0 and the
  // whole text is the prefix.
  if (!expanded.ends_with('/')) searchName = expanded.substr(expanded.rfind('/') + 1);

  std::vector<std::string> out;
  auto fsys = fs::NewFilesystem(fs::FilesystemTypeBasic, searchDir);
  auto g = fsys->Glob(searchName + "*");
  if (g.err) return out;
  for (const auto& m : g.matches) {
    auto st = fsys->Stat(m);
    if (st && (*st)->IsDir()) out.push_back(join(searchDir, m) + "/");
  }
  return out;
}

std::optional<std::vector<std::string>> dirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  struct closer {
    DIR* d;
    ~closer() { ::closedir(d); }
  } closeDir{d};
  std::vector<std::string> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems report no type. lstat does not follow links, so a link to a directory
    // stays out here too.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) out.push_back(name);
    // readdir returns null both at the end and on failure; only errno tells them apart, and lstat
    // may have set it.
    errno = 0;
  }
  if (errno != 0) return std::nullopt;
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tw::tarnwick
