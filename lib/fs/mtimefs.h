// MtimeFS: a Filesystem wrapper for disks that do not keep the exact
// modification time asked for. Chtimes stores, per path, the time the disk
// kept beside the time asked for; Lstat then reports the asked time while
// the disk still shows the kept one (and so does LstatWalked). Every other
// operation (Stat, Walk, ...) is the wrapped filesystem's. Shares the wrapped filesystem and the
// store; takes no lock of its own; safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/database.h"
#include "fs/forwarding.h"

namespace tw::fs {

class MtimeFS;
using MtimeFSOption = std::function<void(MtimeFS&)>;

// Keys are lower-cased (UnicodeLowercase), so names differing in case share
// a record.
MtimeFSOption WithCaseInsensitivity();

class MtimeFS final : public ForwardingFilesystem {
 public:
  MtimeFS(std::shared_ptr<Filesystem> fs, std::shared_ptr<Database> db);

  base::Error Chtimes(std::string_view name, const base::Time& atime,
                      const base::Time& mtime) override;
  base::Result<FileInfoPtr> Lstat(std::string_view name) override;
  base::Result<FileInfoPtr> LstatWalked(std::string_view name, const FileInfoPtr& walked) override;
  // Opened files are the wrapped filesystem's, their stats the disk's.
  BasicFilesystem* ReadsFrom() override { return next().ReadsFrom(); }

 private:
  // info with the asked time when the disk still shows the kept one.
  FileInfoPtr overlaid(std::string_view name, FileInfoPtr info);
  friend MtimeFSOption WithCaseInsensitivity();
  std::string key(std::string_view name) const;

  // Set at construction (and by the options, before first use).
  std::shared_ptr<Database> db_;
  bool caseInsensitive_ = false;
};

std::shared_ptr<MtimeFS> NewMtimeFS(std::shared_ptr<Filesystem> fs, std::shared_ptr<Database> db,
                                    const std::vector<MtimeFSOption>& options = {});

// The stored pair: the time the disk kept and the time asked for.
struct dbMtime {
  base::Time real;
  base::Time virtual_;  // ("virtual" is a keyword)
};

// The stored value: two 15-byte times (version 1; seconds since year 1,
// int64 BE; nanoseconds, int32 BE; zone offset in minutes, int16 BE, -1 for
// UTC itself), real then virtual. A time whose offset cannot be written
// leaves its half empty, so the value does not decode.
std::string encodeMtime(const dbMtime& m);
// Splits at half the length; each half must be 15 bytes of version 1.
std::optional<dbMtime> decodeMtime(std::string_view value);

}  // namespace tw::fs
