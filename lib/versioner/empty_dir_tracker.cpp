#include "versioner/empty_dir_tracker.h"

#include "base/quote.h"
#include "versioner/debug.h"
#include "versioner/internal.h"

namespace tw::versioner {

void emptyDirTracker::addDir(std::string_view path) {
  if (path == ".") return;
  dirs_.emplace(path);
}

void emptyDirTracker::addFile(std::string_view path) {
  for (std::string dir = dirOf(path); dir != "."; dir = dirOf(dir)) {
    if (auto it = dirs_.find(dir); it != dirs_.end()) dirs_.erase(it);
  }
}

std::vector<std::string> emptyDirTracker::emptyDirs() const {
  // Descending text order puts "a/b" ahead of "a": a directory's path is a
  // prefix of every path below it.
  return {dirs_.rbegin(), dirs_.rend()};
}

void emptyDirTracker::deleteEmptyDirs(fs::Filesystem& fs) const {
  for (const auto& dir : emptyDirs()) {
    l().Debugf("Cleaner: deleting empty directory {}", base::Quote(dir));
    if (auto err = fs.Remove(dir)) {
      l().Warnf("Versioner: can't remove directory {} {}", base::Quote(dir), err);
    }
  }
}

}  // namespace tw::versioner
