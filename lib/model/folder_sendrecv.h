// sendReceiveFolder: the runner of a send-receive folder. Its pull pass
// walks what the local device needs, applies directories and symbolic links
// (parents first) and deletions (children first) itself, turns a needed
// deletion plus an identical needed file into one rename, and brings every
// other regular file through the pull pipeline to the finisher, which checks
// the disk against the index and keeps the old file (conflict copy or
// version) before renaming the new one into place.
//
// Nothing that stands in the way is removed, moved or archived unless it
// matches the local record (type, size and modification time, permissions
// unless ignored): anything else is queued for a scan and the item waits.
// The one exception is the receive-only runner's (unknownEntries::replace):
// an entry with no local record at all, which its scans never record, is
// replaced by a needed file (kept first as a conflict copy or a version)
// and, with a versioner, archived to make way for a directory or link. A
// deleted or invalid record is checked as any other.
//
// The pass runs on the folder's loop thread; every handler runs on the
// iteration's own thread, the stages on threads the iteration starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "config/folderconfiguration.h"
#include "fs/filesystem.h"
#include "model/folder.h"
#include "model/pullerrors.h"
#include "model/pullpipeline.h"
#include "model/queue.h"
#include "protocol/bep.h"

namespace tw::db {
class FileSet;
}  // namespace tw::db
namespace tw::ignore {
class Matcher;
}  // namespace tw::ignore
namespace tw::versioner {
class Versioner;
}  // namespace tw::versioner

namespace tw::model {

// "file modified but not rescanned; will try again later"
extern const base::Error errModified;
// "incompatible symlink entry; rescan with newer tarnwick on source"
extern const base::Error errIncompatibleSymlink;

// The factory's rule for Copiers: 0 stands for 2, anything below 1 for 1.
int effectiveCopiers(int configured);

// The paths the pass wants rescanned (the pull scanner's queue).
using scanQueue = base::Chan<std::string>;

class sendReceiveFolder : public folder {
 public:
  // What the pass does with an entry in the way that has no local record:
  // refuse it until a scan records it, or replace it, for folders whose
  // scans never record such entries.
  enum class unknownEntries { refuse, replace };

  // The factory registered for send-receive folders.
  static std::shared_ptr<service> New(FolderModel& model, const config::FolderConfiguration& cfg,
                                      std::shared_ptr<versioner::Versioner> ver,
                                      std::shared_ptr<fs::Filesystem> fs);
  ~sendReceiveFolder() override;

  // "<kind>/<ID>@0x…" (kind "sendReceiveFolder" or a derived runner's);
  // a secret folder shows its hash.
  std::string String() const override;
  void BringToFront(const std::string& name) override;
  JobLists Jobs() override;
  std::vector<FileError> PullErrors() override;

  // One pull pass: true when nothing is left to do (or the pass was
  // skipped), false when it gave up after three iterations.
  bool pull() override;

  // The configuration as the factory left it (defaults applied).
  const config::FolderConfiguration& effectiveCfg() const { return cfg_; }

  // ---- One iteration and its parts (tests drive them directly) ----

  // Walks the needed items once; the count of items taken on.
  int64_t pullerIteration(const std::shared_ptr<ignore::Matcher>& ignores, scanQueue& scanChan);

  void handleDir(protocol::FileInfo file, dbUpdateQueue& dbUpdateChan, scanQueue& scanChan);
  void handleSymlink(protocol::FileInfo file, dbUpdateQueue& dbUpdateChan, scanQueue& scanChan);
  void handleDeleteDir(protocol::FileInfo file, const std::shared_ptr<ignore::Matcher>& ignores,
                       dbUpdateQueue& dbUpdateChan, scanQueue& scanChan);
  void deleteFile(protocol::FileInfo file, dbUpdateQueue& dbUpdateChan, scanQueue& scanChan);
  void renameFile(protocol::FileInfo source, protocol::FileInfo target, dbUpdateQueue& dbUpdateChan,
                  scanQueue& scanChan);
  // Removes the directory when it holds nothing but temporary files and
  // deletable ignored entries; queues unknown entries for a scan. Anything
  // but a directory at name stays and is queued for a scan (errModified).
  base::Error deleteDir(const std::string& name, const std::shared_ptr<ignore::Matcher>& ignores,
                        scanQueue& scanChan);

  void finisherRoutine(const std::shared_ptr<ignore::Matcher>& ignores, finishQueue& in,
                       dbUpdateQueue& dbUpdateChan, scanQueue& scanChan);
  base::Error performFinish(const std::shared_ptr<ignore::Matcher>& ignores,
                            const sharedPullerState& state, dbUpdateQueue& dbUpdateChan,
                            scanQueue& scanChan);

  pullPipeline& pipeline() { return pipe_; }
  jobQueue& queue() { return queue_; }
  pullErrorTable& errors() { return errors_; }

 protected:
  // kind names the runner in its text form.
  sendReceiveFolder(FolderModel& model, config::FolderConfiguration cfg,
                    std::shared_ptr<versioner::Versioner> ver, std::shared_ptr<fs::Filesystem> fs,
                    std::string_view kind = "sendReceiveFolder",
                    unknownEntries unknown = unknownEntries::refuse);
  // Stops the folder and joins its pull scanners. A scanner may be inside a
  // virtual call on the runner, so a derived runner calls this first thing
  // in its own destructor, before the runner's type is taken apart.
  void stopPullScanners();

 private:
  // The rename shortcut for a needed file: takes the first candidate of
  // the bucket of its first block with the same blocks, when nothing stands
  // at the target and the source on disk is what the index holds. False
  // when the file must be pulled instead.
  bool tryRename(const protocol::FileInfo& target,
                 std::unordered_map<std::string, std::vector<protocol::FileInfo>>& buckets,
                 std::map<std::string, protocol::FileInfo>& fileDeletions,
                 dbUpdateQueue& dbUpdateChan, scanQueue& scanChan);
  // Joins the pull scanners that have ended (all of them with `all`).
  void reapScanners(bool all);
  // Whether what is on disk at name is what cur records (none: nothing is
  // recorded): errModified otherwise; the caller queues the scan.
  base::Error checkAgainstRecord(const std::string& name, const fs::FileInfo& onDisk,
                                 const std::optional<protocol::FileInfo>& cur);
  // The same, after looking at the disk and the index itself, queueing the
  // name for a scan on a mismatch. A missing entry passes; `gone` tells so.
  base::Error checkOnDisk(const std::string& name, scanQueue& scanChan, bool* gone = nullptr);
  // Makes way for a new entry at name: a matching regular file goes as a
  // deletion would take it, a matching link is removed as a link.
  base::Error removeInTheWay(const protocol::FileInfo& incoming, const fs::FileInfo& onDisk,
                             scanQueue& scanChan);
  // Removes, archives or keeps as a conflict copy the local file for the
  // deletion record (whose version may absorb the local one).
  base::Error removeForDeletion(protocol::FileInfo& deletion,
                                const std::optional<protocol::FileInfo>& cur);
  // deleteFile without its events and pull error: the error that keeps
  // the file (none when it is gone), and in removalErr the removal's own.
  base::Error deleteFileQuiet(protocol::FileInfo& file, dbUpdateQueue& dbUpdateChan,
                              scanQueue& scanChan, base::Error* removalErr);
  void postItem(bool finished, const std::string& name, const std::string& type,
                const std::string& action, const base::Error& err);

  // Whether cur says nothing about what is on disk now.
  static bool unknown(const std::optional<protocol::FileInfo>& cur);
  // Whether the entry at name may be replaced without a check: the
  // receive-only exception, for an entry with no local record at all, found
  // under exactly this spelling.
  bool replaceable(const std::string& name, const std::optional<protocol::FileInfo>& cur);

  const std::string kind_;
  const unknownEntries unknown_;
  const std::shared_ptr<fs::Filesystem> fs_;
  const std::shared_ptr<versioner::Versioner> versioner_;
  // The loop's thread only.
  std::string prevIgnoreHash_;
  // The set whose need walk last found nothing needed, and its count of
  // local-need changes read before that walk (db::FileSet).
  std::weak_ptr<db::FileSet> noNeedSet_;
  uint64_t noNeedAt_ = 0;
  struct scannerThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<scannerThread> scanners_;
  jobQueue queue_;
  pullErrorTable errors_;
  pullPipeline pipe_;
};

}  // namespace tw::model
