// The send-receive runner's finisher: each complete file is checked against
// what is on disk, the old file kept as a conflict copy or a version, and
// the temporary file renamed into place.
#include <nlohmann/json.hpp>

#include "events/events.h"
#include "ignore/ignore.h"
#include "model/blockstats.h"
#include "model/conflict.h"
#include "model/debug.h"
#include "model/folder_sendrecv.h"
#include "model/progressemitter.h"
#include "osutil/osutil.h"
#include "versioner/versioner.h"

namespace tw::model {

void sendReceiveFolder::finisherRoutine(const std::shared_ptr<ignore::Matcher>& ignores,
                                        finishQueue& in, dbUpdateQueue& dbUpdateChan,
                                        scanQueue& scanChan) {
  for (;;) {
    auto state = in.Recv();
    if (!state) return;
    auto [closed, failure] = (*state)->finalClose();
    if (!closed) continue;
    const std::string& name = (*state)->realName();
    l().Debugln(String(), "closing", name);
    queue_.Done(name);
    base::Error err = failure ? failure : performFinish(ignores, **state, dbUpdateChan, scanChan);
    if (err) {
      errors_.newError("finisher", name, err);
    } else {
      const auto c = (*state)->counts();
      blockStatsAdd({{"total", c.reused + c.copyTotal + c.pullTotal},
                     {"reused", c.reused},
                     {"pulled", c.pullTotal},
                     {"copyOrigin", c.copyOrigin - c.copyOriginShifted},
                     {"copyOriginShifted", c.copyOriginShifted},
                     {"copyElsewhere", c.copyTotal - c.copyOrigin}});
    }
    postItem(true, name, "file", "update", err);
    model_.progressEmitter().Deregister(**state);
  }
}

base::Error sendReceiveFolder::performFinish(const std::shared_ptr<ignore::Matcher>& ignores,
                                             const sharedPullerState& state,
                                             dbUpdateQueue& dbUpdateChan, scanQueue& scanChan) {
  // The state's record stays as the progress emitter sees it; the version
  // merges into this copy.
  protocol::FileInfo file = state.file();
  const std::string& name = file.Name;
  if (!cfg_.IgnorePerms && !file.NoPermissions) {
    if (auto err = fs_->Chmod(state.tempName(), file.Permissions & 0777)) return err;
  }

  if (auto st = fs_->Lstat(name)) {
    const auto& cur = state.curFile();
    if (auto err = replaceable(name, cur) ? base::Error() : checkAgainstRecord(name, **st, cur)) {
      // With no record, the whole folder: the entry may be any of a tree.
      (void)scanChan.Send(cur ? name : std::string());
      return err;
    }
    if ((*st)->IsSymlink()) {
      // As a link: going through it would reach outside the folder.
      if (auto err = osutil::InWritableDir([&](std::string_view p) { return fs_->Remove(p); }, *fs_,
                                           name)) {
        return err;
      }
    } else if ((*st)->IsDir()) {
      if (auto err = deleteDir(name, ignores, scanChan)) return err;
    } else if (const protocol::Vector had = cur ? cur->Version : protocol::Vector();
               inConflict(had, file.Version, shortID_)) {
      mergeVersion(file, had);
      const std::string modifier = file.ModifiedBy.String();
      const base::Time now = model_.clock().Now();
      if (auto err = osutil::InWritableDir(
              [&](std::string_view p) {
                return moveForConflict(*fs_, p, modifier, cfg_.MaxConflicts, now, String());
              },
              *fs_, name)) {
        return err;
      }
    } else if (versioner_ && !file.IsSymlink()) {
      if (auto err = osutil::InWritableDir(
              [&](std::string_view p) { return versioner_->Archive(p); }, *fs_, name)) {
        return err;
      }
    }
  }

  if (auto err = osutil::TryRename(*fs_, state.tempName(), name)) return err;
  (void)fs_->Chtimes(name, file.ModTime(), file.ModTime());
  (void)dbUpdateChan.Send({std::move(file), jobHandleFile});
  return {};
}

}  // namespace tw::model
