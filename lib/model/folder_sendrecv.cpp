// The send-receive runner: its factory, the pull pass and one iteration's
// need walk, directly handled items, file queue and winding down.
#include "model/folder_sendrecv.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "db/set.h"
#include "events/events.h"
#include "fs/util.h"
#include "ignore/ignore.h"
#include "model/dbupdater.h"
#include "model/debug.h"
#include "model/pullscanner.h"
#include "osutil/traversessymlink.h"

namespace tw::model {

namespace {

// The most iterations of one pass that may each take items on.
constexpr int kMaxPullerIterations = 3;

// Depth of a relative path by its slashes: "a" gives 0 and "a/b/c" gives 2. Used only to sort
// parents ahead of what they hold.
size_t componentCount(const std::string& name) {
  return static_cast<size_t>(std::count(name.begin(), name.end(), '/'));
}

}  // namespace

// Zero selects the default of 2 and a negative value is raised to 1; 5 stays 5. The result is
// never zero, so applying this twice changes nothing.
int effectiveCopiers(int configured) {
  if (configured == 0) return 2;
  return std::max(configured, 1);
}

std::shared_ptr<service> sendReceiveFolder::New(FolderModel& model,
                                                const config::FolderConfiguration& cfg,
                                                std::shared_ptr<versioner::Versioner> ver,
                                                std::shared_ptr<fs::Filesystem> fs) {
  // The configuration is copied so that the effective values are in place before the constructor
  // hands cfg_ to the pipeline.
  config::FolderConfiguration c = cfg;
  c.Copiers = effectiveCopiers(c.Copiers);
  c.PullerMaxPendingKiB = effectivePullerMaxPendingKiB(c.PullerMaxPendingKiB);
  return std::shared_ptr<sendReceiveFolder>(
      new sendReceiveFolder(model, std::move(c), std::move(ver), std::move(fs)));
}

// kind_ is read to build the pipeline's runner label, so the class must declare it ahead of pipe_:
// members are initialised in declaration order, not in the order listed here.
sendReceiveFolder::sendReceiveFolder(FolderModel& model, config::FolderConfiguration cfg,
                                     std::shared_ptr<versioner::Versioner> ver,
                                     std::shared_ptr<fs::Filesystem> fs, std::string_view kind,
                                     unknownEntries unknown)
    : folder(model, std::move(cfg)),
      kind_(kind),
      unknown_(unknown),
      fs_(std::move(fs)),
      versioner_(std::move(ver)),
      queue_(rng_),
      errors_(cfg_.Description()),
      pipe_(pullPipeline::Params{
          .model = model_,
          .cfg = cfg_,
          .fs = fs_,
          .ctx = ctx_,
          .queue = queue_,
          .errors = errors_,
          .rng = rng_,
          .runner = fmt::format("{}/{}@{}", kind_, logID(), fmt::ptr(this)),
          .logID = logID(),
          .secret = secret_,
      }) {}

// The scanner threads capture this, so they have to be joined before any member goes away.
sendReceiveFolder::~sendReceiveFolder() { stopPullScanners(); }

void sendReceiveFolder::stopPullScanners() {
  // A pull scanner may wait in Scan for the loop; the cancellation ends it.
  Stop();
  // Also joins threads that are still running, which is why the cancellation has to come first.
  reapScanners(true);
}

std::string sendReceiveFolder::String() const {
  return fmt::format("{}/{}@{}", kind_, logID(), fmt::ptr(this));
}

void sendReceiveFolder::BringToFront(const std::string& name) { queue_.BringToFront(name); }

JobLists sendReceiveFolder::Jobs() { return queue_.Jobs(); }

std::vector<FileError> sendReceiveFolder::PullErrors() { return errors_.PullErrors(); }

// Without all, only threads that have set their ended flag are joined, so the caller hardly waits.
// The join must come before the erase, as destroying a joinable std::thread terminates the
// process.
void sendReceiveFolder::reapScanners(bool all) {
  std::erase_if(scanners_, [&](scannerThread& t) {
    if (!all && !t.ended->load()) return false;
    t.thread.join();
    return true;
  });
}

// ---- The pass ----

bool sendReceiveFolder::pull() {
  // Reports success although nothing was pulled, since a false result would make the loop retry.
  // prevIgnoreHash_ keeps its value on both early returns.
  if (!initialScanDone()) return true;
  if (auto err = CheckHealth()) {
    l().Debugln("Skipping pull of", cfg_.Description(), "due to folder error:", err);
    return true;
  }
  const std::shared_ptr<ignore::Matcher> ignores = model_.folderIgnores(cfg_.ID);
  const std::string ignoreHash = ignores ? ignores->Hash() : std::string();
  l().Debugf("{} pulling (ignoresChanged={})", String(), ignoreHash != prevIgnoreHash_);

  setState(folderState::syncing);
  // Cleared once for the pass and not for each iteration, so the list posted on giving up can hold
  // errors from earlier iterations.
  errors_.clearErrors();

  // The scanner outlives the pass: its Scan waits for this loop.
  reapScanners(false);
  // The thread holds its own references to the queue and the flag, so both stay valid after this
  // function has returned.
  auto scanChan = std::make_shared<scanQueue>(0);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  scanners_.push_back({std::thread([this, scanChan, ended] {
                         pullScannerRoutine(*scanChan, *this);
                         ended->store(true);
                       }),
                       ended});

  bool success = false;
  // Success needs an iteration that took nothing on. Counts of 5, 1, 0 succeed at the third
  // iteration; 5, 1, 1 give up there, and the errors, if there are some, are posted as one event.
  for (int tries = 0;; tries++) {
    const int64_t changed = pullerIteration(ignores, *scanChan);
    l().Debugln(String(), "changed", changed);
    if (changed == 0) {
      success = true;
      break;
    }
    if (tries + 1 >= kMaxPullerIterations) {
      if (auto errs = PullErrors(); !errs.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& e : errs) list.push_back({{"path", e.Path}, {"error", e.Err}});
        model_.eventBus().Log(events::kFolderErrors,
                              nlohmann::json{{"folder", cfg_.ID}, {"errors", std::move(list)}});
      }
      break;
    }
  }

  setState(folderState::idle);
  // Ends the scanner's input without joining its thread. Scan waits for the loop that is running
  // this pass, so a join here would deadlock; a later pass or stopPullScanners reaps it.
  scanChan->Close();
  // Stored only on success, so after a failed pass the next one still compares with the last
  // completed pass.
  if (success) prevIgnoreHash_ = ignoreHash;
  return success;
}

// Returns how many items the walk took on, whether or not they were handled well, so a failed item
// leads to another iteration. Files go from queue_ through copiers, puller and finisher to the
// database updater; directories, symlinks and deletions are handled on this thread.
int64_t sendReceiveFolder::pullerIteration(const std::shared_ptr<ignore::Matcher>& ignores,
                                           scanQueue& scanChan) {
  copyQueue copyChan(kCopyQueueCap);
  pullQueue pullChan(kPullQueueCap);
  finishQueue finishChan(kFinishQueueCap);
  dbUpdateQueue dbUpdateChan(kDbUpdateQueueCap);

  l().Debugln(String(), "copiers:", cfg_.Copiers, "pullerPendingKiB:", cfg_.PullerMaxPendingKiB);

  // The stages start before the walk because the walk already sends invalidated records to the
  // updater's bounded queue. They capture the queues by reference, so all must be joined before
  // this function returns.
  std::thread updater([&] { dbUpdaterRoutine(model_, cfg_.ID, *fs_, dbUpdateChan); });
  std::vector<std::thread> copiers;
  for (int i = 0; i < effectiveCopiers(cfg_.Copiers); i++) {
    copiers.emplace_back([&] { pipe_.copierRoutine(copyChan, pullChan, finishChan); });
  }
  std::thread puller([&] { pipe_.pullerRoutine(pullChan, finishChan); });
  std::thread finisher([&] { finisherRoutine(ignores, finishChan, dbUpdateChan, scanChan); });

  // ---- The need walk ----
  int64_t changed = 0;
  std::vector<protocol::FileInfo> processDirectly;
  std::map<std::string, protocol::FileInfo> fileDeletions;
  std::unordered_map<std::string, std::vector<protocol::FileInfo>> buckets;
  std::vector<protocol::FileInfo> dirDeletions;

  auto set = model_.folderFiles(cfg_.ID);
  // A pass follows every index update, most of which leave nothing needed:
  // a walk of the whole folder is made only when the index changed so that
  // something may be needed since a walk found nothing.
  const uint64_t needChanges = set ? set->LocalNeedChanges() : 0;
  // Skips the walk only for the same set at the same change count; changed then stays 0 and the
  // pass succeeds. The count is read before walking, so a change made meanwhile causes another
  // walk.
  if (set && (noNeedSet_.lock() != set || noNeedAt_ != needChanges)) {
    bool needed = false;
    set->WithNeed(protocol::LocalDeviceID, [&](db::FileIntf fi) {
      needed = true;
      protocol::FileInfo file = std::move(*fi.Full());
      // Skipped, ignored and unavailable items are not added to changed. Counting them would use
      // up the iterations and fail the pass over items it cannot act on.
      if (cfg_.IgnoreDelete && file.IsDeleted()) {
        l().Debugln(String(), "ignore file deletion (config)", file.Name);
        return true;
      }
      if (ignores && ignores->ShouldIgnore(file.Name)) {
        file.Invalidate(shortID_);
        l().Debugln(String(), "Handling ignored file", file);
        (void)dbUpdateChan.Send({std::move(file), jobInvalidate});
        return true;
      }
      if (file.IsDeleted() || file.Type != protocol::FileInfoTypeFile) {
        processDirectly.push_back(std::move(file));
        changed++;
        return true;
      }
      // One connected device is enough: the return leaves the whole callback, so a file is queued
      // and counted once.
      for (const auto& dev : set->Availability(file.Name)) {
        if (model_.Connection(dev)) {
          queue_.Push(file.Name, file.Size, file.ModTime());
          changed++;
          return true;
        }
      }
      l().Debugln(String(), "Needed file is unavailable", file);
      return true;
    });
    // A skipped or unavailable item also counts as needed here, since a peer connecting or a
    // settings change can make it actionable without an index change. The empty pointer then
    // forces the next walk.
    noNeedSet_ = needed ? std::weak_ptr<db::FileSet>() : set;
    noNeedAt_ = needChanges;
  }

  // Parents before what they hold.
  std::sort(processDirectly.begin(), processDirectly.end(),
            [](const protocol::FileInfo& a, const protocol::FileInfo& b) {
              return componentCount(a.Name) < componentCount(b.Name);
            });

  for (auto& fi : processDirectly) {
    // Checks the parent and not the item, which may itself be a symlink. Without it, a change
    // could follow a link out of the folder.
    if (auto err = osutil::TraversesSymlink(*fs_, fs::dirName(fi.Name))) {
      errors_.newError("traverses d", fi.Name, err);
      continue;
    }
    if (fi.IsDeleted()) {
      if (fi.IsDirectory()) {
        // Held back until the files inside have been renamed away or deleted.
        dirDeletions.push_back(std::move(fi));
        continue;
      }
      // Copied first, because moving the record into the map also moves its name.
      const std::string name = fi.Name;
      fileDeletions[name] = std::move(fi);
      auto cur = model_.CurrentFolderFile(cfg_.ID, name);
      // Only a valid, non-empty regular file in the local index can be a rename source; an empty
      // one has no first block to use as the key.
      if (cur && cur->Type == protocol::FileInfoTypeFile && !cur->IsDeleted() &&
          !cur->IsInvalid() && !cur->Blocks.empty()) {
        const auto& h = cur->Blocks.front().Hash;
        buckets[std::string(h.begin(), h.end())].push_back(std::move(*cur));
      }
      continue;
    }
    if (fi.IsDirectory()) {
      l().Debugln(String(), "Handling directory", fi.Name);
      handleDir(std::move(fi), dbUpdateChan, scanChan);
    } else if (fi.IsSymlink()) {
      l().Debugln(String(), "Handling symlink", fi.Name);
      handleSymlink(std::move(fi), dbUpdateChan, scanChan);
    } else {
      l().Warnln("Unknown file type", fi);
    }
  }

  // ---- The file queue ----
  switch (cfg_.Order) {
    case config::PullOrder::kRandom:
      queue_.Shuffle();
      break;
    case config::PullOrder::kSmallestFirst:
      queue_.SortSmallestFirst();
      break;
    case config::PullOrder::kLargestFirst:
      queue_.SortLargestFirst();
      break;
    case config::PullOrder::kOldestFirst:
      queue_.SortOldestFirst();
      break;
    case config::PullOrder::kNewestFirst:
      queue_.SortNewestFirst();
      break;
    default:
      break;
  }

  while (!ctx_.Done()) {
    auto name = queue_.Pop();
    if (!name) break;
    // The queue gives only a name, so the current global record is fetched now and may be newer
    // than the one the walk saw.
    auto fi = model_.CurrentGlobalFile(cfg_.ID, *name);
    if (!fi || fi->IsDeleted() || fi->Type != protocol::FileInfoTypeFile) {
      // Changed while directories were handled.
      queue_.Done(*name);
      continue;
    }
    const std::string parent = fs::dirName(*name);
    // Repeated here because handling directories and symlinks may have changed the path since the
    // walk. It must precede MkdirAll, which could otherwise create directories through a link.
    if (auto err = osutil::TraversesSymlink(*fs_, parent)) {
      errors_.newError("traverses q", *name, err);
      queue_.Done(*name);
      continue;
    }
    if (auto st = fs_->Lstat(parent); !st && fs::IsNotExist(st.error())) {
      l().Debugf("{} resurrecting parent directory of {}", String(), *name);
      if (auto err = fs_->MkdirAll(parent, 0755)) {
        errors_.newError("resurrecting parent dir", *name, err);
        queue_.Done(*name);
        continue;
      }
      (void)scanChan.Send(std::string(parent));
    }
    if (tryRename(*fi, buckets, fileDeletions, dbUpdateChan, scanChan)) {
      queue_.Done(*name);
      continue;
    }
    pipe_.handleFile(std::move(*fi), copyChan, finishChan, dbUpdateChan);
  }

  // ---- Winding down ----
  copyChan.Close();
  for (auto& t : copiers) t.join();
  pullChan.Close();
  puller.join();
  finishChan.Close();
  finisher.join();

  // Runs after the file queue, when tryRename has taken out the deletions it turned into renames.
  // Deleting earlier would destroy those sources.
  for (auto& [name, file] : fileDeletions) {
    l().Debugln(String(), "Deleting file", name);
    deleteFile(std::move(file), dbUpdateChan, scanChan);
  }
  // The list was filled parents first, so walking it backwards removes "a/b" before "a".
  for (auto it = dirDeletions.rbegin(); it != dirDeletions.rend(); ++it) {
    l().Debugln(String(), "Deleting dir", it->Name);
    handleDeleteDir(std::move(*it), ignores, dbUpdateChan, scanChan);
  }

  dbUpdateChan.Close();
  // Waits for the queued index updates, so that the next iteration's walk does not find the same
  // items still needed.
  updater.join();
  return changed;
}

// Turns a needed file plus a pending deletion with equal blocks into a local rename. On false both
// maps are unchanged, so the caller goes on with the download and the deletion.
bool sendReceiveFolder::tryRename(
    const protocol::FileInfo& target,
    std::unordered_map<std::string, std::vector<protocol::FileInfo>>& buckets,
    std::map<std::string, protocol::FileInfo>& fileDeletions, dbUpdateQueue& dbUpdateChan,
    scanQueue& scanChan) {
  if (target.Blocks.empty() || checkBlockList(target)) return false;
  const auto& h = target.Blocks.front().Hash;
  auto bucket = buckets.find(std::string(h.begin(), h.end()));
  if (bucket == buckets.end()) return false;
  auto& candidates = bucket->second;
  for (size_t i = 0; i < candidates.size(); i++) {
    // A bucket shares only the first block's hash: files with blocks A, B and A, C land together,
    // so the full lists are compared.
    if (!protocol::BlocksEqual(candidates[i].Blocks, target.Blocks)) continue;
    // Only onto free ground, and only a source the index still describes;
    // otherwise the target is downloaded and the source deleted as usual.
    if (auto st = fs_->Lstat(target.Name); st || !fs::IsNotExist(st.error())) return false;
    auto del = fileDeletions.find(candidates[i].Name);
    if (del == fileDeletions.end()) return false;
    bool gone = false;
    if (checkOnDisk(candidates[i].Name, scanChan, &gone) || gone) return false;
    // Both the deletion and the candidate are removed before the rename, so the source is neither
    // deleted again at the end nor offered to a second target.
    protocol::FileInfo source = std::move(del->second);
    fileDeletions.erase(del);
    candidates[i] = std::move(candidates.back());
    candidates.pop_back();
    renameFile(std::move(source), target, dbUpdateChan, scanChan);
    return true;
  }
  return false;
}

}  // namespace tw::model
