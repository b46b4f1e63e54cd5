#include "scanner/walk.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "base/quote.h"
#include "events/events.h"
#include "fs/tempname.h"
#include "osutil/filenames.h"
#include "scanner/blockqueue.h"
#include "scanner/debug.h"
#include "scanner/ratemeter.h"

namespace tw::scanner {

namespace {

constexpr int32_t kDefaultBlockSize = 131072;
constexpr int kDefaultProgressTickS = 2;
// The to-hash queues stay inside the walk; a buffer spares a thread
// hand-over (two wake-ups) per file.
constexpr size_t kToHashQueueSize = 128;
// Small files go to the hashers this many at a time: one hand-over and one
// wake-up for several files, and still enough groups to share out.
constexpr size_t kToHashGroupFiles = 16;
// Groups a walk queues before it makes the rest on another thread.
constexpr size_t kGroupsBeforeStore = 4;

// Storage for the walk's groups of files to hash, reserved and written
// once on a thread of its own. With progress reports on every group is
// held until the walk ends, so each one takes memory the process never
// used before, and the first write to a page costs the writing thread a
// page fault (several microseconds on a virtual machine, about one per
// group). The walk's thread alone makes the records, so it is the slowest
// step of a scan and takes its groups ready-made.
class groupStore {
 public:
  groupStore() : thread_([this] { run(); }) {}
  ~groupStore() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
  }
  groupStore(const groupStore&) = delete;
  groupStore& operator=(const groupStore&) = delete;

  // An empty group with room for kToHashGroupFiles records.
  std::vector<protocol::FileInfo> Take() {
    std::vector<protocol::FileInfo> g;
    bool refill = false;
    {
      std::lock_guard lock(mu_);
      if (!ready_.empty()) {
        g = std::move(ready_.back());
        ready_.pop_back();
      }
      refill = ready_.size() == kRefillBelow;
    }
    // Woken once per kReady - kRefillBelow groups, not per group.
    if (refill) cv_.notify_one();
    if (g.capacity() == 0) g.reserve(kToHashGroupFiles);
    return g;
  }

 private:
  static constexpr size_t kReady = 64;
  static constexpr size_t kRefillBelow = kReady / 2;

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || ready_.size() <= kRefillBelow; });
      if (stop_) return;
      std::vector<std::vector<protocol::FileInfo>> made(kReady - ready_.size());
      lock.unlock();
      for (auto& g : made) {
        // Filled and emptied: every page of it is written once here.
        g.resize(kToHashGroupFiles);
        g.clear();
      }
      lock.lock();
      for (auto& g : made) ready_.push_back(std::move(g));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<protocol::FileInfo>> ready_;
  bool stop_ = false;
  std::jthread thread_;  // declared last: started last, joined first
};

class noCurrentFiler final : public CurrentFiler {
 public:
  std::optional<protocol::FileInfo> CurrentFile(const std::string&) override {
    return std::nullopt;
  }
};

// The hashing progress of one walk: bytes hashed (added to atomically by
// the hashers) and their one-minute rate.
class byteCounter final : public Counter {
 public:
  explicit byteCounter(base::Clock& clock) : meter_(clock) {}
  void Update(int64_t bytes) override {
    total_.fetch_add(bytes, std::memory_order_relaxed);
    meter_.Mark(bytes);
  }
  int64_t Total() const { return total_.load(std::memory_order_relaxed); }
  double Rate() { return meter_.Rate(); }

 private:
  std::atomic<int64_t> total_{0};
  rateMeter meter_;
};

bool inside(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// The block size of a regular file: a file keeps the block size of its
// current record until its size calls for one at least four times larger
// or smaller, so that blocks stay comparable across small changes. The
// current record of a pulled file is a peer's: a block size that is not
// one of the protocol's counts as none, or the file could never be hashed
// again.
int32_t chooseBlockSize(bool useLargeBlocks, int64_t size,
                        const std::optional<protocol::FileInfo>& cur) {
  if (!useLargeBlocks) return kDefaultBlockSize;
  int32_t want = protocol::BlockSize(size);
  if (!cur) return want;
  int32_t have = cur->BlockSize();
  if (std::ranges::find(protocol::BlockSizes, have) == protocol::BlockSizes.end()) return want;
  if ((have < want && want / have <= 2) || (have > want && have / want <= 2)) return have;
  return want;
}

}  // namespace

// ---- The walk task and item handling ----

class walker {
 public:
  walker(const Config& cfg, base::Context ctx, std::shared_ptr<FileGroupQueue> toHash,
         std::shared_ptr<RecordGroups> out)
      : cfg_(cfg), ctx_(std::move(ctx)), toHash_(std::move(toHash)), out_(std::move(out)) {}

  // The sizes of the files queued for hashing so far.
  int64_t queuedBytes() const { return queuedBytes_; }

  // Walks every sub-path, then closes the to-hash queue.
  void run() {
    start_ = cfg_.Clock->Now();
    ignoredParent_.clear();
    std::vector<std::string> subs = cfg_.Subs;
    if (subs.empty()) subs.push_back(".");
    auto fn = [this](const std::string& path, const fs::FileInfoPtr& info, base::Error err) {
      return walkFn(path, info, std::move(err));
    };
    for (const auto& sub : subs) {
      // An error that ends one sub-path's walk was logged where it arose.
      (void)cfg_.Filesystem->Walk(sub, fn);
    }
    // Before the hashed files may leave (with progress reporting), so that
    // directories and links still come out ahead of them.
    if (!group_.empty()) (void)out_->Send(std::move(group_), ctx_);
    (void)flushToHash();
    groups_.reset();
    toHash_->Close();
  }

 private:
  base::Error walkFn(const std::string& path, const fs::FileInfoPtr& info, base::Error err);
  // walked: what the walk reported for path, when path is the walk's entry.
  base::Error handleItem(const std::string& path, const base::Error& skip,
                         const fs::FileInfoPtr& walked = nullptr);
  base::Error walkRegular(const std::string& path, const fs::FileInfo& info);
  base::Error walkDir(const std::string& path, const fs::FileInfo& info);
  base::Error walkSymlink(const std::string& path);
  // The path to use, or nothing when the entry is to be skipped.
  std::optional<std::string> normalizePath(const std::string& path, const fs::FileInfo& info);
  // A record with the fields every kind shares, versioned against cur.
  protocol::FileInfo newRecord(const std::string& path, protocol::FileInfoType type,
                               const std::optional<protocol::FileInfo>& cur) const;

  const Config& cfg_;
  const base::Context ctx_;
  const std::shared_ptr<FileGroupQueue> toHash_;
  const std::shared_ptr<RecordGroups> out_;
  // Touched only by the walk thread.
  base::Time start_;
  std::string ignoredParent_;
  std::vector<protocol::FileInfo> group_;        // directory and link records not yet sent
  std::vector<protocol::FileInfo> toHashGroup_;  // files not yet queued for hashing
  int64_t queuedBytes_ = 0;
  // With progress reports on, once a walk has queued a few groups.
  std::optional<groupStore> groups_;
  size_t groupsQueued_ = 0;

  // Files are queued for hashing a group at a time: each queuing wakes one
  // waiting hasher, and the walk goes on while it starts.
  base::Error flushToHash() {
    if (toHashGroup_.empty()) return {};
    // A walk of a few files starts no thread.
    if (!groups_ && cfg_.ProgressTickIntervalS >= 0 && ++groupsQueued_ == kGroupsBeforeStore) {
      groups_.emplace();
    }
    auto err = toHash_->Send(std::move(toHashGroup_), ctx_);
    toHashGroup_.clear();
    return err;
  }

  // Queues a directory or link record, sending a full group.
  base::Error emit(protocol::FileInfo f) {
    group_.push_back(std::move(f));
    if (group_.size() < kGroupRecords) return {};
    auto err = out_->Send(std::move(group_), ctx_);
    group_.clear();
    return err;
  }
};

base::Error walker::walkFn(const std::string& path, const fs::FileInfoPtr& info, base::Error err) {
  if (ctx_.Done()) return ctx_.Err();

  const base::Error skip = info && info->IsDir() ? fs::SkipDir : base::Error();
  if (err) {
    l().Debugf("error: {} {} {}", path, info ? info->Name() : std::string("<nil>"), err);
    return skip;
  }
  if (path == ".") return {};

  if (fs::IsTemporary(path)) {
    l().Debugf("temporary: {}", path);
    if (info->IsRegular() && info->ModTime().Add(cfg_.TempLifetime).Before(start_)) {
      // A failure is retried by the next scan.
      (void)cfg_.Filesystem->Remove(path);
      l().Debugf("removing temporary: {} {}", path, info->ModTime());
    }
    return {};
  }
  if (fs::IsInternal(path)) {
    l().Debugf("ignored (internal): {}", path);
    return skip;
  }
  if (!base::ValidUTF8(path)) {
    l().Warnf("File name {} is not in UTF8 encoding; skipping.", base::Quote(path));
    return skip;
  }

  if (cfg_.Matcher->Match(path).IsIgnored()) {
    l().Debugf("ignored (patterns): {}", path);
    // An ignored directory is entered only when a "!" pattern may
    // un-ignore something below it.
    if (cfg_.Matcher->SkipIgnoredDirs() || (info->IsSymlink() && info->IsDir())) return skip;
    if (info->IsDir() && (ignoredParent_.empty() || !inside(path, ignoredParent_))) {
      ignoredParent_ = path;
    }
    return {};
  }

  if (ignoredParent_.empty()) return handleItem(path, skip, info);
  if (!inside(path, ignoredParent_)) {
    ignoredParent_.clear();
    return handleItem(path, skip, info);
  }
  // An un-ignored entry below ignored directories: each of those gets its
  // record ahead of the entry, so that the entry has its parents.
  if (auto e = handleItem(ignoredParent_, skip)) return e;
  std::string_view rest = std::string_view(path).substr(ignoredParent_.size() + 1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    ignoredParent_ += '/';
    ignoredParent_ += rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (auto e = handleItem(ignoredParent_, skip)) return e;
  }
  ignoredParent_.clear();
  return {};
}

base::Error walker::handleItem(const std::string& original, const base::Error& skip,
                               const fs::FileInfoPtr& walked) {
  // As the folder's filesystem looks it up: the walk lists the disk below
  // the modification-time overlay, and records must carry the overlay's
  // times. The walk's own look-up is as fresh as a second one would be.
  auto looked =
      walked ? cfg_.Filesystem->LstatWalked(original, walked) : cfg_.Filesystem->Lstat(original);
  if (!looked) return skip;  // vanished since it was listed
  const fs::FileInfoPtr info = std::move(*looked);
  auto path = normalizePath(original, *info);
  if (!path) return skip;

  const fs::FileInfo& fi = *info;
  if (fi.IsSymlink()) {
    if (auto err = walkSymlink(*path)) return err;
    // A link is never descended into.
    return fi.IsDir() ? fs::SkipDir : base::Error();
  }
  if (fi.IsDir()) return walkDir(*path, fi);
  if (fi.IsRegular()) return walkRegular(*path, fi);
  return {};  // devices, pipes, sockets
}

protocol::FileInfo walker::newRecord(const std::string& path, protocol::FileInfoType type,
                                     const std::optional<protocol::FileInfo>& cur) const {
  protocol::FileInfo f;
  f.Name = path;
  f.Type = type;
  f.ModifiedBy = cfg_.ShortID;
  f.Version = (cur ? cur->Version : protocol::Vector()).Update(cfg_.ShortID);
  return f;
}

base::Error walker::walkRegular(const std::string& path, const fs::FileInfo& info) {
  auto cur = cfg_.CurrentFiler->CurrentFile(path);
  protocol::FileInfo f = newRecord(path, protocol::FileInfoTypeFile, cur);
  f.Size = info.Size();
  f.Permissions = info.Mode() & fs::ModePerm;
  f.NoPermissions = cfg_.IgnorePerms;
  f.ModifiedS = info.ModTime().UnixSec();
  f.ModifiedNs = info.ModTime().Nanosecond();
  f.RawBlockSize = chooseBlockSize(cfg_.UseLargeBlocks, info.Size(), cur);

  if (cur) {
    if (cur->IsEquivalent(f, cfg_.IgnorePerms, true)) return {};
    // Only this device vouches for a record made from an invalid one.
    if (cur->IsInvalid()) f.Version = f.Version.DropOthers(cfg_.ShortID);
    l().Debugf("rescan: {} {} {:o}", *cur, info.ModTime().UnixSec(), info.Mode() & fs::ModePerm);
  }
  l().Debugf("to hash: {} {}", path, f);
  // Hashed while the walk goes on: the directories and links met so far
  // leave first, as they would have one by one.
  if (cfg_.ProgressTickIntervalS < 0 && !group_.empty()) {
    if (auto err = out_->Send(std::move(group_), ctx_)) return err;
    group_.clear();
  } else if (cfg_.ProgressTickIntervalS >= 0) {
    l().Debugf("real to hash: {}", path);
  }
  queuedBytes_ += f.Size;
  // A hasher takes a whole group, so a large file goes alone: the large
  // files of a folder are shared out among the hashers.
  if (f.Size > smallFileHasher::kMaxSize) {
    std::vector<protocol::FileInfo> alone;
    alone.push_back(std::move(f));
    return toHash_->Send(std::move(alone), ctx_);
  }
  // Sized once per group: the group leaves with its memory, and growing it
  // would move every record several times.
  if (toHashGroup_.empty()) {
    if (groups_) {
      toHashGroup_ = groups_->Take();
    } else {
      toHashGroup_.reserve(kToHashGroupFiles);
    }
  }
  toHashGroup_.push_back(std::move(f));
  if (toHashGroup_.size() < kToHashGroupFiles) return {};
  return flushToHash();
}

base::Error walker::walkDir(const std::string& path, const fs::FileInfo& info) {
  auto cur = cfg_.CurrentFiler->CurrentFile(path);
  protocol::FileInfo f = newRecord(path, protocol::FileInfoTypeDirectory, cur);
  f.Permissions = info.Mode() & fs::ModePerm;
  f.NoPermissions = cfg_.IgnorePerms;
  f.ModifiedS = info.ModTime().UnixSec();
  f.ModifiedNs = info.ModTime().Nanosecond();

  if (cur) {
    if (cur->IsEquivalent(f, cfg_.IgnorePerms, true)) return {};
    if (cur->IsInvalid()) f.Version = f.Version.DropOthers(cfg_.ShortID);
  }
  l().Debugf("dir: {} {}", path, f);
  return emit(std::move(f));
}

base::Error walker::walkSymlink(const std::string& path) {
  auto target = cfg_.Filesystem->ReadSymlink(path);
  if (!target) {
    l().Debugf("readlink error: {} {}", path, target.error());
    return {};
  }
  auto cur = cfg_.CurrentFiler->CurrentFile(path);
  protocol::FileInfo f = newRecord(path, protocol::FileInfoTypeSymlink, cur);
  f.NoPermissions = true;  // a link's own mode means nothing
  f.SymlinkTarget = std::move(*target);

  if (cur) {
    if (cur->IsEquivalent(f, cfg_.IgnorePerms, true)) return {};
    if (cur->IsInvalid()) f.Version = f.Version.DropOthers(cfg_.ShortID);
  }
  l().Debugf("symlink changedb: {} {}", path, f);
  return emit(std::move(f));
}

std::optional<std::string> walker::normalizePath(const std::string& path,
                                                 const fs::FileInfo& info) {
  std::string norm = osutil::NormalizedFilename(path);
  if (norm == path) return path;

  if (!cfg_.AutoNormalize) {
    l().Warnf("File name {} is not in the correct UTF8 normalization form; skipping.",
              base::Quote(path));
    return std::nullopt;
  }

  fs::Filesystem& fs = *cfg_.Filesystem;
  auto there = fs.Lstat(norm);
  if (!there && fs::IsNotExist(there.error())) {
    if (auto err = fs.Rename(path, norm)) {
      l().Infof("Error normalizing UTF8 encoding of file \"{}\": {}", path, err);
      return std::nullopt;
    }
    l().Infof("Normalized UTF8 encoding of file name \"{}\".", path);
    return norm;
  }
  if (there && fs.SameFile(info, **there)) {
    // A filesystem that sees both forms as one name: rename through a
    // temporary name so that the stored form changes. That name is an
    // ordinary one, and the rename would replace a file of the user there.
    std::string tmp = fs::TempNameWithPrefix(norm, "");
    if (auto taken = fs.Lstat(tmp); taken || !fs::IsNotExist(taken.error())) {
      l().Infof("Not normalizing UTF8 encoding of file \"{}\": \"{}\" is in the way; skipping.",
                path, tmp);
      return std::nullopt;
    }
    if (auto err = fs.Rename(path, tmp)) {
      l().Infof("Error during normalizing UTF8 encoding of file \"{}\" (renamed to \"{}\"): {}",
                path, tmp, err);
      return std::nullopt;
    }
    if (auto err = fs.Rename(tmp, norm)) {
      l().Warnf(
          "Error renaming \"{}\" to \"{}\" while normalizating UTF8 encoding: {}. You will want "
          "to rename this file back manually",
          tmp, norm, err);
      return tmp;
    }
    return norm;
  }
  l().Infof("File \"{}\" path has UTF8 encoding conflict with another file; ignoring.", path);
  return std::nullopt;
}

// ---- The running walk ----

struct Walker::State {
  Config cfg;
  base::Context ctx;
  std::function<void()> cancel;
  // With progress reporting on, the list of the files still to hash, as
  // long as the walk makes it (the walk never waits on it); otherwise a
  // short queue to hashers that run beside the walk.
  std::shared_ptr<FileGroupQueue> toHash;
  // Room for one group of each sender, so that a hasher goes on hashing
  // while the receiver wakes up; the memory held stays bounded.
  std::shared_ptr<RecordGroups> out;
  std::unique_ptr<RecordQueue> records;
  std::shared_ptr<Signal> walkDone = std::make_shared<Signal>();
  std::unique_ptr<walker> w;

  // Made before the threads start; destroyed after every thread has ended.
  std::unique_ptr<byteCounter> counter;
  std::unique_ptr<parallelHasher> pool;

  std::jthread walkThread;
  std::jthread progressThread;
  std::jthread reportThread;  // started by the progress thread

  void progress(base::Duration tick, std::shared_ptr<Signal> done);
  void report(base::Ticker ticker, int64_t total, std::shared_ptr<Signal> done);
};

Walker::Walker(std::unique_ptr<State> s) : s_(std::move(s)) {}

Walker::~Walker() {
  s_->cancel();
  // The progress thread starts the reporting thread, so it is joined first.
  for (std::jthread* t : {&s_->walkThread, &s_->progressThread, &s_->reportThread}) {
    if (t->joinable()) t->join();
  }
  s_->pool.reset();
}

RecordQueue& Walker::C() { return *s_->records; }

base::Result<protocol::FileInfo> RecordQueue::Recv(const base::Context& ctx) {
  if (walkCtx_.Done()) {
    // Cancelled: what is left is dropped.
    groups_->Taken(static_cast<int64_t>(group_.size() - next_));
    group_.clear();
    next_ = 0;
    return base::Fail(base::ErrChanClosed);
  }
  while (next_ >= group_.size()) {
    auto g = groups_->Recv(ctx);
    if (!g) return base::Fail(g.error());
    group_ = std::move(*g);
    next_ = 0;
  }
  protocol::FileInfo f = std::move(group_[next_++]);
  groups_->Taken(1);
  return f;
}

void Walker::State::progress(base::Duration tick, std::shared_ptr<Signal> done) {
  // The walk queued every file to hash without waiting, so once it is over
  // the total is exact.
  (void)walkDone->Recv();
  const int64_t total = 1 + w->queuedBytes();  // never zero
  reportThread = std::jthread([this, t = cfg.Clock->NewTicker(tick), total, done]() mutable {
    report(std::move(t), total, done);
  });
}

void Walker::State::report(base::Ticker ticker, int64_t total, std::shared_ptr<Signal> done) {
  events::Logger& bus = cfg.Events ? *cfg.Events : events::Default();
  for (;;) {
    int hit = base::Select(done->OnRecv(), ticker.C().OnRecv(), ctx.OnDone());
    if (hit == 0) {
      l().Debugf("Walk progress done {} {} {}", cfg.Folder, cfg.Subs, cfg.Matcher->String());
      break;
    }
    if (hit == 2) break;
    int64_t current = counter->Total();
    double rate = counter->Rate();
    l().Debugf("Walk {} {} current progress {}/{} at {:.1f} MiB/s ({}%)", cfg.Folder, cfg.Subs,
               current, total, rate / 1024 / 1024, current * 100 / total);
    bus.Log(events::kFolderScanProgress,
            nlohmann::json{
                {"folder", cfg.Folder}, {"current", current}, {"total", total}, {"rate", rate}});
  }
  ticker.Stop();
}

std::unique_ptr<Walker> Walk(const base::Context& ctx, Config cfg) {
  if (!cfg.Filesystem) l().Fatalf("no filesystem specified");
  if (!cfg.CurrentFiler) cfg.CurrentFiler = std::make_shared<noCurrentFiler>();
  if (!cfg.Matcher) cfg.Matcher = ignore::New(cfg.Filesystem);
  if (!cfg.Clock) cfg.Clock = &base::RealClock();

  auto s = std::make_unique<Walker::State>();
  Walker::State& st = *s;
  st.cfg = std::move(cfg);
  std::tie(st.ctx, st.cancel) = base::WithCancel(ctx);
  st.out = std::make_shared<RecordGroups>(static_cast<size_t>(std::max(st.cfg.Hashers, 1)) + 1);
  st.toHash = std::make_shared<FileGroupQueue>(
      st.cfg.ProgressTickIntervalS < 0 ? kToHashQueueSize : std::numeric_limits<size_t>::max());
  st.records = std::make_unique<RecordQueue>(st.out, st.ctx);
  l().Debugf("Walk {} {}", st.cfg.Subs, st.cfg.Matcher->String());

  st.w = std::make_unique<walker>(st.cfg, st.ctx, st.toHash, st.out);
  st.walkThread = std::jthread([&st] {
    st.w->run();
    st.walkDone->Close();
  });

  if (st.cfg.ProgressTickIntervalS < 0) {
    // Files are hashed while the walk goes on; the walk thread sends into
    // out too, so out closes only after it has ended.
    st.pool = std::make_unique<parallelHasher>(st.ctx, st.cfg.Filesystem, st.cfg.Hashers, st.out,
                                               st.toHash, nullptr, nullptr,
                                               [done = st.walkDone] { (void)done->Recv(); });
  } else {
    // The hashers start at once, but what they hash leaves only after the
    // walk, so that directories and links still come first; the progress
    // reports start once the walk has the total.
    auto done = std::make_shared<Signal>();
    st.counter = std::make_unique<byteCounter>(*st.cfg.Clock);
    st.pool = std::make_unique<parallelHasher>(st.ctx, st.cfg.Filesystem, st.cfg.Hashers, st.out,
                                               st.toHash, st.counter.get(), done,
                                               std::function<void()>(), st.walkDone);
    int secs =
        st.cfg.ProgressTickIntervalS == 0 ? kDefaultProgressTickS : st.cfg.ProgressTickIntervalS;
    st.progressThread = std::jthread([&st, secs, done] { st.progress(base::Seconds(secs), done); });
  }
  return std::make_unique<Walker>(std::move(s));
}

}  // namespace tw::scanner
