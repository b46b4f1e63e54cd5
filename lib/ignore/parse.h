// Parsing of ignore files: lines, pattern expansion, includes, and the
// change detector that remembers which files a parse read. Internal to the
// component (and its tests and fuzzer). Everything here runs under the
// matcher's lock; nothing keeps state of its own between calls.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "fs/filesystem.h"
#include "ignore/pattern.h"

namespace tw::ignore {

// Longest line (before its "\n", a "\r" included); a longer one ends the
// reading there, keeping what came before.
inline constexpr size_t kMaxLineBytes = 65535;

// The deepest chain of includes a parse follows: an include this many
// files below the ignore file may include no further. Each level is a call
// holding a read buffer.
inline constexpr int kMaxIncludeDepth = 32;

// An include whose cleaned path does not lie below the folder root.
extern const base::Error ErrIncludeOutsideFolder;  // "include file outside the folder"

// Remembers the files a parse read and their modification times, to tell
// whether any of them changed since. Filesystems compare by identity.
class ChangeDetector {
 public:
  virtual ~ChangeDetector() = default;
  // True when a remembered file's status cannot be read or its
  // modification time differs from the remembered one.
  virtual bool Changed() = 0;
  virtual void Remember(const std::shared_ptr<fs::Filesystem>& fs, std::string_view name,
                        base::Time modTime) = 0;
  virtual void Reset() = 0;
  virtual bool Seen(const fs::Filesystem* fs, std::string_view name) = 0;
};

class modtimeChecker final : public ChangeDetector {
 public:
  bool Changed() override;
  void Remember(const std::shared_ptr<fs::Filesystem>& fs, std::string_view name,
                base::Time modTime) override;
  void Reset() override { modtimes_.clear(); }
  bool Seen(const fs::Filesystem* fs, std::string_view name) override;

 private:
  struct Entry {
    std::shared_ptr<fs::Filesystem> fs;
    base::Time modTime;
  };
  std::map<std::pair<const fs::Filesystem*, std::string>, Entry, std::less<>> modtimes_;
};

// The trimmed lines already handled in one parse, shared with its includes.
using SeenLines = std::unordered_set<std::string>;

struct ParsedFile {
  std::vector<std::string> lines;  // of this file only
  std::vector<Pattern> patterns;   // includes' patterns in place
};

// Parses one ignore file read from r; `current` is its folder-relative name,
// against which includes are resolved, and depth the number of includes
// that led to it (0 for the ignore file itself). The first error ends the
// parse.
base::Result<ParsedFile> parseIgnoreFile(const std::shared_ptr<fs::Filesystem>& fs, base::Reader& r,
                                         std::string_view current, ChangeDetector& cd,
                                         SeenLines& seen, int depth = 0);

struct OpenedFile {
  std::unique_ptr<fs::File> file;
  fs::FileInfoPtr info;
};
// Opens the file and reads its status (the file is closed again when that
// fails).
base::Result<OpenedFile> loadIgnoreFile(fs::Filesystem& fs, std::string_view name);

// Reads and parses an included file (path already joined and cleaned) that
// lies depth includes below the ignore file: refused when outside the
// folder, already read in this parse or deeper than kMaxIncludeDepth.
base::Result<std::vector<Pattern>> loadParseIncludeFile(const std::shared_ptr<fs::Filesystem>& fs,
                                                        std::string_view path, ChangeDetector& cd,
                                                        SeenLines& seen, int depth);

}  // namespace tw::ignore
