// The database updater of a pull iteration: every change the iteration
// makes on disk reaches it as one dbUpdateJob; it stores the records in
// batches through the model, after making the changed directories durable.
// One task per iteration runs dbUpdaterRoutine; every handler and stage of
// the iteration sends to its queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/chan.h"
#include "base/duration.h"
#include "fs/filesystem.h"
#include "protocol/bep.h"

namespace tw::model {

class FolderModel;

// What a job's record says happened on disk.
enum dbUpdateJobType : int {
  jobHandleDir = 0,      // a directory was created or its mode corrected
  jobDeleteDir = 1,      // a directory was removed
  jobHandleFile = 2,     // a file's content was written into place
  jobDeleteFile = 3,     // a file or symbolic link was removed
  jobShortcutFile = 4,   // only a file's metadata was brought up to date
  jobHandleSymlink = 5,  // a symbolic link was created
  jobInvalidate = 6,     // a needed item is ignored here and recorded invalid
};

// One record to store, as it now is on disk.
struct dbUpdateJob {
  protocol::FileInfo file;
  dbUpdateJobType jobType = jobHandleFile;
};

// A batch is stored when it holds this many jobs,
inline constexpr size_t kDbUpdateMaxBatchJobs = 1000;
// or when its records' encoded sizes add up to more than this,
inline constexpr int64_t kDbUpdateMaxBatchBytes = 256000;
// and a partial batch waits at most this long.
inline constexpr base::Duration kDbUpdateFlushInterval = base::Seconds(2);

// Takes jobs from the queue until it is closed and stores them, each batch
// as the local device's records of the folder (sequence 0) through the
// model's updateLocalsFromPulling, after syncing the parent directory of
// every entry the batch made, wrote or removed, and every directory it made
// or changed (a failed sync is a debug line, the records are stored all the
// same). The last file, link or deletion of a batch becomes
// the folder's last received file. Returns after the last batch is stored.
// Runs on the caller's thread; the model (its clock) and fs outlive it.
void dbUpdaterRoutine(FolderModel& model, const std::string& folder, fs::Filesystem& fs,
                      base::Chan<dbUpdateJob>& queue);

}  // namespace tw::model
