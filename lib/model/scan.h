// The pieces local scans and the receive-only pass share with their tests:
// the cleaning of sub-paths, the local index as the walker asks it, and the
// hasher count. Internal to the model.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/folderconfiguration.h"
#include "protocol/bep.h"
#include "scanner/walk.h"

namespace tw::db {
class FileSet;
}  // namespace tw::db
namespace tw::fs {
class MtimeFS;
}  // namespace tw::fs
namespace tw::ignore {
class Matcher;
}  // namespace tw::ignore

namespace tw::model {

class FolderModel;
class service;

// What a scan takes from the model's tables, copied under the folder lock.
struct scanTarget {
  std::string folder;
  config::FolderConfiguration cfg;
  std::shared_ptr<db::FileSet> set;
  std::shared_ptr<ignore::Matcher> ignores;
  std::shared_ptr<service> runner;
  std::shared_ptr<fs::MtimeFS> mtimefs;
  // The folder's own filesystem, for existence checks: the overlay's stored
  // times change no answer there and cost a read each.
  std::shared_ptr<fs::Filesystem> plainfs;
  // The local device's sequence when the scan began: valid records above it
  // were stored since, from the disk as it was then.
  int64_t storedAfter = 0;
};

// Largest batch of records one index update stores and announces: at most
// this many records, closed once their encoded size is above the byte
// bound (so a batch exceeds it by at most its last record).
inline constexpr size_t kMaxBatchSizeFiles = 1000;
inline constexpr size_t kMaxBatchSizeBytes = 256000;

// Records waiting to be stored, in batches within the bounds above, and the
// scan's change count (records handed to the index, never reset). Used by
// one scan's thread.
class scanBatch {
 public:
  scanBatch(std::function<void(std::vector<protocol::FileInfo>)> store, int64_t& changes)
      : store_(std::move(store)), changes_(changes) {
    files_.reserve(kMaxBatchSizeFiles);
  }
  bool full() const { return files_.size() >= kMaxBatchSizeFiles || bytes_ > kMaxBatchSizeBytes; }
  void append(protocol::FileInfo f) {
    bytes_ += f.ProtoSize();
    changes_++;
    files_.push_back(std::move(f));
  }
  // Stores the records, when there are any, and empties the batch.
  void flush() {
    if (files_.empty()) return;
    std::vector<protocol::FileInfo> out;
    out.reserve(kMaxBatchSizeFiles);
    out.swap(files_);
    bytes_ = 0;
    store_(std::move(out));
  }

 private:
  const std::function<void(std::vector<protocol::FileInfo>)> store_;
  int64_t& changes_;
  std::vector<protocol::FileInfo> files_;
  size_t bytes_ = 0;
};

// The sub-paths of one scan, cleaned: none for the whole folder (also when
// any of them names the root: "", ".", "/"), names that fail Canonicalize
// skipped with a debug line, names below another dropped, and each climbed
// to its topmost parent that the index does not hold (exists answers
// whether it holds a record of that name), so a new directory is scanned
// from its top.
std::vector<std::string> unifySubs(std::vector<std::string> dirs,
                                   const std::function<bool(const std::string&)>& exists);

// Hasher threads for a folder's scans: its Hashers setting when above 0,
// else the usable processors shared among the configured folders, at least
// 1 (also when no folder is configured any more).
int hashersFor(int configured, int processors, size_t folders);

// The processors this process may run on at once.
int usableProcessors();

// The local index of one folder as the walker asks it, from the walk's one
// thread. A walk asks for the entries of a directory one after another:
// once it has asked for a few below one directory, the records of all
// names directly below it are read in one walk of the index instead of a
// look-up each, and kept while the walk is below that directory. Borrows
// the model, which outlives every scan.
class cFiler final : public scanner::CurrentFiler {
 public:
  cFiler(FolderModel& m, std::string folder) : model_(m), folder_(std::move(folder)) {}
  std::optional<protocol::FileInfo> CurrentFile(const std::string& name) override;

  // Look-ups below one directory before its records are read together.
  static constexpr int kAskedBeforeRead = 16;
  // Records kept at most, over all the directories the walk is below.
  static constexpr size_t kMaxKept = 20000;

 private:
  struct dirRecords {
    std::string dir;  // as Get looks it up; "" for the folder root
    int asked = 0;
    bool read = false;  // records holds every name directly below dir
    std::vector<std::pair<std::string, protocol::FileInfo>> records;  // by name
  };

  FolderModel& model_;
  const std::string folder_;
  std::vector<dirRecords> dirs_;  // where the walk is, outermost first
  size_t kept_ = 0;
};

}  // namespace tw::model
