// Matcher: one folder's compiled ignore file (".tarnwick/ignoreList" and the
// files it includes). It answers whether a folder-relative path is ignored,
// keeps the file's lines and canonical patterns for display and the hash of
// the patterns so that folders notice changed ignores, and can cache match
// results. The model owns one per running folder and shares it (shared_ptr)
// with scans, the runner, the change watcher and the REST API. Borrows the
// folder's filesystem and a clock. Every call takes the matcher's own lock
// (the innermost lock of the system), so any thread may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "fs/filesystem.h"

namespace tw::ignore {

// Flag bits of a pattern and of a match.
inline constexpr uint8_t kResultIgnored = 2;    // set unless the line begins with "!"
inline constexpr uint8_t kResultDeletable = 4;  // "(?d)": may go with its directory
inline constexpr uint8_t kResultFoldCase = 8;   // "(?i)": matched in lower case

// What matching a path gave; 0 when no pattern matched (or a plain "!"
// pattern matched first).
struct Result {
  uint8_t bits = 0;

  bool IsIgnored() const { return (bits & kResultIgnored) != 0; }
  // A deletable flag on an un-ignoring pattern does not count.
  bool IsDeletable() const { return IsIgnored() && (bits & kResultDeletable) != 0; }
  bool IsCaseFolded() const { return (bits & kResultFoldCase) != 0; }
  bool operator==(const Result&) const = default;
};

// Settings of a new matcher, changed by the options given to New.
struct Settings {
  bool withCache = false;
};
using Option = std::function<void(Settings&)>;
// Switches the match cache on or off (off by default).
Option WithCache(bool on);

// How long a cache entry may go unused before the cleaning drops it; the
// cleaning runs every half of it.
inline constexpr base::Duration kCacheMaxIdle = base::Hours(2);

class Matcher final : public fs::Matcher {
 public:
  struct Impl;
  explicit Matcher(std::unique_ptr<Impl> impl);
  ~Matcher() override;
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // (Re)loads the named ignore file of the folder. Re-reads nothing while the
  // file and every file it includes keep their modification times. A file
  // that cannot be opened leaves no lines and no patterns and returns the
  // filesystem's error; a parse error does the same with the parse's error.
  base::Error Load(std::string_view file);
  // Parses an ignore file from r; `file` is its folder-relative name, against
  // which includes are resolved. The next Load reads its file afresh.
  base::Error Parse(base::Reader& r, std::string_view file);

  // The flags of the first pattern that matches the folder-relative path;
  // "." is never matched.
  Result Match(std::string_view path);
  // True for temporary and internal names and for paths Match ignores.
  bool ShouldIgnore(std::string_view path) override;
  // True while no pattern un-ignores ("!"), so an ignored directory may be
  // left out whole.
  bool SkipIgnoredDirs() override;

  // The trimmed lines of the last parsed top-level file, blank lines,
  // comments and repeats included.
  std::vector<std::string> Lines();
  // The canonical text of every pattern, in match order.
  std::vector<std::string> Patterns();
  // Lower-case hexadecimal MD5 of the canonical patterns; empty before the
  // first parse.
  std::string Hash();
  // "Matcher/[<patterns>]@<address>", for debugging.
  std::string String();
  // Ends the cache cleaning; matching goes on working. Idempotent.
  void Stop();

 private:
  friend struct MatcherPeer;  // tests look into the cache
  std::unique_ptr<Impl> impl_;
};

// A new matcher over the folder's filesystem, with no patterns. With the
// cache on, it cleans idle cache entries on `clock` until Stop.
std::shared_ptr<Matcher> New(std::shared_ptr<fs::Filesystem> fs,
                             std::initializer_list<Option> opts = {},
                             base::Clock& clock = base::RealClock());

// Writes an ignore file atomically: every line followed by "\n", then hides
// it. Returns the error of creating or of finishing the file (a failed write
// shows at the finish); the lines are not parsed.
base::Error WriteIgnores(std::shared_ptr<fs::Filesystem> fs, std::string_view path,
                         const std::vector<std::string>& lines);

}  // namespace tw::ignore
