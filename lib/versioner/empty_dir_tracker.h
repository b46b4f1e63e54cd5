// emptyDirTracker: collects, during one walk of a versions store, the
// directories that hold no file, so that a cleaning pass can remove them
// afterwards. Paths are relative to the filesystem being walked. A plain
// value owned by one cleaning pass; not for concurrent use.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fs/filesystem.h"

namespace tw::versioner {

class emptyDirTracker {
 public:
  // Remembers a directory; the walk root "." never counts.
  void addDir(std::string_view path);
  // A file keeps its parent and every further ancestor.
  void addFile(std::string_view path);
  // The directories left, each ahead of the directories that contain it.
  std::vector<std::string> emptyDirs() const;
  // Removes emptyDirs() in order; a failure is logged and the next tried.
  void deleteEmptyDirs(fs::Filesystem& fs) const;

 private:
  std::set<std::string, std::less<>> dirs_;
};

}  // namespace tw::versioner
