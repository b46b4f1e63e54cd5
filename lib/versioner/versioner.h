// Versioner: keeps the old content of a file that synchronisation is about
// to replace or delete. The configuration builds one per folder through
// Factories(); the folder's runners call Archive from any of their threads.
// Strategies that also clean their store in the background ("staggered",
// "trashcan") derive from base::Service too: the owner runs them under its
// supervisor while the folder runs, e.g.
//   if (auto svc = std::dynamic_pointer_cast<base::Service>(v)) sup.Add(svc);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "fs/filesystem.h"

namespace tw::versioner {

class Versioner {
 public:
  virtual ~Versioner() = default;
  // Moves the file at the folder-relative path out of the folder (into the
  // versions store, or hands it to the external command); afterwards the
  // path is free. Nothing there is success. On failure the file stays.
  virtual base::Error Archive(std::string_view path) = 0;
};

// A folder's versioning parameters: key to text; a missing key reads as "".
using Params = std::map<std::string, std::string>;

// Builds a versioner from the folder ID, the folder's filesystem (shared
// with the versioner for its lifetime) and the parameters, which it only
// reads. Never fails: unusable parameters give the strategy's defaults.
using Factory = std::function<std::shared_ptr<Versioner>(
    const std::string& folderID, std::shared_ptr<fs::Filesystem> folderFs, const Params& params)>;

// The versioning types by name: exactly "external", "simple", "staggered"
// and "trashcan". Built on first use and never changed; any thread.
const std::map<std::string, Factory, std::less<>>& Factories();

// One archived version as the REST API lists it.
struct FileVersion {
  base::Time VersionTime;  // JSON "versionTime"
  base::Time ModTime;      // JSON "modTime"
  int64_t Size = 0;        // JSON "size"
  bool operator==(const FileVersion&) const = default;
};

}  // namespace tw::versioner
