// Small records the model hands to the folder runners, the REST API and the
// usage report: a block source, a failed file, a folder's completion and
// state, paged need lists and an ignore file. Plain copyable values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/structs.h"
#include "protocol/deviceid.h"

namespace tw::model {

// A device that can serve a block, and whether from its temporary file.
// JSON "id", "fromTemporary".
struct Availability {
  protocol::DeviceID ID;
  bool FromTemporary = false;
  bool operator==(const Availability&) const = default;
};

// One file that failed to synchronise. JSON "path", "error".
struct FileError {
  std::string Path;
  std::string Err;
  bool operator==(const FileError&) const = default;
};

// How far a device is with a folder.
struct FolderCompletion {
  double CompletionPct = 0;
  int64_t NeedBytes = 0;
  int64_t NeedItems = 0;
  int64_t GlobalBytes = 0;
  int64_t NeedDeletes = 0;
  bool operator==(const FolderCompletion&) const = default;
};

// A runner's pull queue: the names being pulled now and those still
// queued, in queue order.
struct JobLists {
  std::vector<std::string> Progress;
  std::vector<std::string> Queued;
  bool operator==(const JobLists&) const = default;
};

// One page of a folder's needed entries, counted across the three lists.
struct NeedFiles {
  std::vector<db::FileInfoTruncated> Progress;
  std::vector<db::FileInfoTruncated> Queued;
  std::vector<db::FileInfoTruncated> Rest;
};

// A folder's ignore file: its lines as written and the compiled patterns.
// The lists may be filled even when err is set.
struct Ignores {
  std::vector<std::string> Lines;
  std::vector<std::string> Patterns;
  base::Error err;
};

// A folder's state as the REST API shows it: the state's name ("idle",
// "scanning", "syncing", "error", "unknown"), when it last changed and the
// folder's error. Empty name and zero time when the folder has no runner.
struct FolderStateReport {
  std::string State;
  base::Time Changed;
  base::Error Err;
};

}  // namespace tw::model
