// Pieces the versioning strategies share: path splitting, the first steps
// of every Archive, the listing of one file's versions and parameter
// parsing. Internal to lib/versioner and its tests; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "fs/filesystem.h"
#include "versioner/versioner.h"

namespace tw::versioner {

// The directory part of a canonical path ("." when there is none) and its
// last element.
std::string dirOf(std::string_view path);
std::string baseOf(std::string_view path);
// dir + "/" + name, where dir "." adds nothing.
std::string joinPath(std::string_view dir, std::string_view name);

// The version tag of a time: its local date and time in TimeFormat.
std::string tagOf(const base::Time& t);

// The first steps of every Archive: the canonical form of path and its
// entry, looked up without following links. The entry is null when nothing
// is there (logged; not an error); a symbolic link gives ErrSymlink.
struct Archivable {
  std::string path;
  fs::FileInfoPtr info;
};
base::Result<Archivable> lookUpArchivable(fs::Filesystem& fs, std::string_view path);

// The versions of the file named `base` kept in directory `dir` of fs, in
// the tagged form and the older one: trimmed, unique, in ascending order
// (oldest first). nullopt when listing failed, which is logged.
std::optional<std::vector<std::string>> findAllVersions(fs::Filesystem& fs, std::string_view dir,
                                                        std::string_view base);

// A decimal integer (optional sign, digits only) within [lo, hi].
std::optional<int64_t> parseDecimal(std::string_view text, int64_t lo, int64_t hi);
// params[key] read by parseDecimal, or def when missing or unusable.
int64_t paramOr(const Params& params, std::string_view key, int64_t lo, int64_t hi, int64_t def);

}  // namespace tw::versioner
