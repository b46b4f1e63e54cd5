// Local scans: the walk of a folder into the local index in batches, the
// pass over the index that finds vanished and newly ignored items, and the
// storing paths that announce local and pulled changes.
#include "model/scan.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "db/set.h"
#include "fs/util.h"
#include "model/debug.h"
#include "model/model.h"
#include "osutil/filenames.h"
#include "osutil/osutil.h"

namespace tw::model {

namespace {

std::string_view actionOf(const protocol::FileInfo& f) {
  if (f.IsDeleted()) return "deleted";
  const auto& cs = f.Version.Counters;
  if (cs.size() == 1 && cs[0].Value == 1) return "added";
  return "modified";
}

std::string_view typeOf(const protocol::FileInfo& f) {
  if (f.IsSymlink()) return "symlink";
  if (f.IsDirectory()) return "dir";
  return "file";
}

// One stage of a scan's storing: the items handed to it are taken, in
// order, by a thread of its own. The hand-over waits while ahead items are
// waiting already (none: until the previous item is taken), so memory
// stays bounded. Every item handed over is done before Finish (or the
// destructor) returns. Handed items by one thread at a time.
template <typename T>
class orderedStage {
 public:
  explicit orderedStage(std::function<void(T)> work, size_t ahead = 0)
      : work_(std::move(work)), queue_(ahead), thread_([this] { run(); }) {}
  ~orderedStage() { Finish(); }
  orderedStage(const orderedStage&) = delete;
  orderedStage& operator=(const orderedStage&) = delete;

  void Hand(T item) {
    if (queue_.Send(std::move(item))) base::Bug("scan: item handed to a finished stage");
  }
  void Finish() {
    queue_.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    while (auto item = queue_.Recv()) work_(std::move(*item));
  }

  const std::function<void(T)> work_;
  base::Chan<T> queue_;
  std::jthread thread_;  // declared last: started last
};

// A stored batch waiting for its events, with the local sequence after it.
struct storedBatch {
  std::vector<protocol::FileInfo> files;
  std::optional<int64_t> sequence;
};

// One record of the index pass: whether the ignore patterns cover it,
// whether its item must be looked up on the disk, and the answer.
struct passItem {
  db::FileInfoTruncated f;
  bool ignored = false;
  bool check = false;
  bool gone = false;
};
using passChunk = std::vector<passItem>;

// Stored batches that may wait for their events: the storer goes on to
// the next batch instead of waiting for the announcer.
constexpr size_t kBatchesAwaitingEvents = 4;

// Records the index pass takes at a time, and chunks handed out per thread
// at most: how far the pass's look-ups run ahead of its batches.
constexpr size_t kPassChunkRecords = 256;
constexpr size_t kPassChunksPerThread = 2;

// Looks up the index pass's records on the disk on threads beside the pass,
// which reads the index meanwhile. Chunks come back in the order they were
// handed out; each thread judges parent directories with a DeletedChecker
// of its own. The destructor drops what is left and joins the threads.
// Used by one scan's thread.
class passCheckers {
 public:
  passCheckers(fs::Filesystem& fs, int threads) {
    for (int i = 0; i < threads; i++) threads_.emplace_back([this, &fs] { run(fs); });
  }
  ~passCheckers() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // joins
  }
  passCheckers(const passCheckers&) = delete;
  passCheckers& operator=(const passCheckers&) = delete;

  size_t Out() const { return out_.size(); }
  void Add(passChunk c) {
    {
      std::lock_guard lk(mu_);
      out_.push_back({std::move(c), false, false});
    }
    cv_.notify_one();
  }
  // The oldest chunk handed out, once looked up. Out() must be above 0.
  passChunk Next() {
    std::unique_lock lk(mu_);
    done_.wait(lk, [&] { return out_.front().done; });
    passChunk c = std::move(out_.front().items);
    out_.pop_front();
    return c;
  }

 private:
  struct slot {
    passChunk items;
    bool taken;
    bool done;
  };

  void run(fs::Filesystem& fs) {
    osutil::DeletedChecker deleted(fs);
    std::unique_lock lk(mu_);
    for (;;) {
      slot* s = nullptr;
      cv_.wait(lk, [&] {
        for (auto& o : out_) {
          if (!o.taken) {
            s = &o;
            break;
          }
        }
        return stopping_ || s;
      });
      if (stopping_) return;
      s->taken = true;
      passChunk& items = s->items;
      lk.unlock();  // the slot stays put: only Next removes it, once done
      for (auto& it : items) {
        if (it.check) it.gone = deleted.IsDeleted(it.f.Name);
      }
      lk.lock();
      s->done = true;
      done_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;         // a chunk to take, or stopping
  std::condition_variable done_;       // a chunk looked up
  std::deque<slot> out_;               // guarded by mu_; in the order handed out
  bool stopping_ = false;              // guarded by mu_
  std::vector<std::jthread> threads_;  // last: started after the rest
};

// A regular file the walk found without a local record, whose size, time,
// permissions and blocks are those of the folder's global record, was put
// in place by a pull whose record was never stored (the process ended in
// between): it takes that record's version and last modifier, as the pull
// would have stored it, instead of a version of its own that every peer
// would take for a concurrent change.
void adoptPulledVersion(db::FileSet& set, protocol::FileInfo& f, protocol::ShortID own,
                        bool ignorePerms) {
  if (f.Type != protocol::FileInfoTypeFile || f.IsDeleted() || f.IsInvalid()) return;
  // The walker starts the version of a file without a record afresh.
  const auto& cs = f.Version.Counters;
  if (cs.size() != 1 || cs[0].ID != own || cs[0].Value != 1) return;
  auto global = set.GetGlobal(f.Name);
  if (!global || !global->IsEquivalent(f, ignorePerms, false)) return;
  // Also an invalid record of ours starts afresh; it keeps that version.
  if (set.Get(protocol::LocalDeviceID, f.Name)) return;
  f.Version = global->Version;
  f.ModifiedBy = global->ModifiedBy;
  // Its signature covers name, size, type, time, version and blocks, all
  // the global record's now.
  f.Signature = global->Signature;
}

}  // namespace

// ---- Shared pieces ----

std::vector<std::string> unifySubs(std::vector<std::string> dirs,
                                   const std::function<bool(const std::string&)>& exists) {
  // Any name of the root means the whole folder, wherever it sorts.
  for (const auto& d : dirs) {
    if (d.empty() || d == "." || d == "/") return {};
  }
  std::sort(dirs.begin(), dirs.end());
  std::vector<std::string> out;
  std::string prev = "./";  // the parent of no clean path
  for (const auto& raw : dirs) {
    auto canon = fs::Canonicalize(raw);
    if (!canon) {
      l().Debugf("Skipping {} for scan: {}", raw, canon.error());
      continue;
    }
    std::string dir = std::move(*canon);
    // "./" or "a/.." clean to the root.
    if (dir == ".") return {};
    if (dir == prev || dir.starts_with(prev + "/")) continue;
    for (auto parent = fs::dirName(dir); parent != "." && parent != "/" && !exists(parent);
         parent = fs::dirName(dir)) {
      dir = parent;
    }
    prev = dir;
    out.push_back(std::move(dir));
  }
  return out;
}

int hashersFor(int configured, int processors, size_t folders) {
  if (configured > 0) return configured;
  if (folders == 0) return 1;
  return std::max(1, processors / static_cast<int>(folders));
}

int usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<protocol::FileInfo> cFiler::CurrentFile(const std::string& name) {
  auto set = model_.folderFiles(folder_);
  if (!set) return std::nullopt;
  const std::string key = osutil::NormalizedFilename(name);
  const size_t slash = key.rfind('/');
  const std::string_view dir =
      slash == std::string::npos ? "" : std::string_view(key).substr(0, slash);
  const std::string_view base =
      slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);

  // The walk has left the directories that do not hold this name.
  auto holds = [&](const std::string& d) {
    return d.empty() || (dir.size() >= d.size() && dir.starts_with(d) &&
                         (dir.size() == d.size() || dir[d.size()] == '/'));
  };
  while (!dirs_.empty() && !holds(dirs_.back().dir)) {
    kept_ -= dirs_.back().records.size();
    dirs_.pop_back();
  }
  if (dirs_.empty() || dirs_.back().dir != dir) dirs_.push_back({.dir = std::string(dir)});
  dirRecords& d = dirs_.back();

  if (!d.read && ++d.asked == kAskedBeforeRead && kept_ < kMaxKept) {
    if (auto records = set->LocalChildren(d.dir, kMaxKept - kept_)) {
      d.records = std::move(*records);
      d.read = true;
      kept_ += d.records.size();
    }
  }
  if (!d.read) return set->Get(protocol::LocalDeviceID, name);
  auto it = std::lower_bound(d.records.begin(), d.records.end(), base,
                             [](const auto& r, std::string_view b) { return r.first < b; });
  if (it == d.records.end() || it->first != base) return std::nullopt;
  return it->second;
}

// ---- Entry points ----

std::map<std::string, base::Error> Model::ScanFolders() {
  std::vector<std::string> folders;
  {
    readLock g(fmut_);
    for (const auto& [id, cfg] : folderCfgs_) folders.push_back(id);
  }
  std::mutex mu;
  std::map<std::string, base::Error> errors;
  {
    // One per configured folder, so the configuration bounds them.
    std::vector<std::jthread> tasks;
    for (const auto& folder : folders) {
      tasks.emplace_back([&, folder] {
        auto err = ScanFolder(folder);
        if (!err) return;
        {
          std::lock_guard lk(mu);
          errors[folder] = err;
        }
        std::shared_ptr<service> runner;
        {
          readLock g(fmut_);
          if (auto it = folderRunners_.find(folder); it != folderRunners_.end())
            runner = it->second;
        }
        if (runner) runner->setError(err);
      });
    }
  }
  return errors;
}

base::Error Model::ScanFolder(const std::string& folder) { return ScanFolderSubdirs(folder, {}); }

base::Error Model::ScanFolderSubdirs(const std::string& folder,
                                     const std::vector<std::string>& subdirs) {
  std::shared_ptr<service> runner;
  {
    readLock g(fmut_);
    if (auto err = checkFolderRunningLocked(folder)) return err;
    runner = folderRunners_.at(folder);
  }
  return runner->Scan(subdirs);
}

void Model::DelayScan(const std::string& folder, base::Duration d) {
  std::shared_ptr<service> runner;
  {
    writeLock g(fmut_);
    if (auto it = folderRunners_.find(folder); it != folderRunners_.end()) runner = it->second;
  }
  if (runner) runner->DelayScan(d);
}

int Model::numHashers(const std::string& folder) {
  int configured = 0;
  size_t folders = 0;
  {
    writeLock g(fmut_);
    if (auto it = folderCfgs_.find(folder); it != folderCfgs_.end()) {
      configured = it->second.Hashers;
    }
    folders = folderCfgs_.size();
  }
  return hashersFor(configured, processors_, folders);
}

// ---- The scan ----

base::Result<scanTarget> Model::scanTargetOf(const std::string& folder) {
  scanTarget t;
  {
    readLock g(fmut_);
    if (auto err = checkFolderRunningLocked(folder)) return base::Fail(err);
    t.folder = folder;
    t.cfg = folderCfgs_.at(folder);
    t.set = folderFiles_.at(folder);
    t.ignores = folderIgnores_.at(folder);
    t.runner = folderRunners_.at(folder);
  }
  t.mtimefs = t.set->MtimeFS();
  t.plainfs = t.cfg.Filesystem();
  t.storedAfter = t.set->Sequence(protocol::LocalDeviceID);
  return t;
}

base::Error Model::startScan(const scanTarget& t, std::vector<std::string>& subs) {
  if (auto err = t.runner->CheckHealth()) return err;
  if (auto err = t.ignores->Load(config::kIgnoreListFile); err && !fs::IsNotExist(err)) {
    auto wrapped = base::Wrap(err, "loading ignores");
    t.runner->setError(wrapped);
    return wrapped;
  }
  subs = unifySubs(std::move(subs), [&](const std::string& name) {
    return t.set->Get(protocol::LocalDeviceID, name).has_value();
  });
  t.runner->setState(folderState::scanning);
  return {};
}

void Model::finishScan(const scanTarget& t, const std::string& oldHash, int64_t changes) {
  if (changes > 0) t.runner->SchedulePull();
  if (t.ignores->Hash() != oldHash) {
    l().Debugln("Folder", folderLogName(t.folder), "ignore patterns changed; triggering puller");
    t.runner->IgnoresUpdated();
  }
}

base::Error Model::internalScanFolderSubdirs(const base::Context& ctx, const std::string& folder,
                                             const std::vector<std::string>& subdirs) {
  std::vector<std::string> subs = subdirs;
  if (std::find(subs.begin(), subs.end(), "") != subs.end()) subs.clear();
  auto t = scanTargetOf(folder);
  if (!t) return t.error();
  const std::string oldHash = t->ignores->Hash();
  int64_t changes = 0;
  auto err = scanSubdirs(ctx, *t, subs, changes);
  finishScan(*t, oldHash, changes);
  return err;
}

base::Error Model::indexPass(const scanTarget& t, const std::vector<std::string>& subs,
                             scanBatch& batch, int threads) {
  // Records are read from the index and matched against the ignore patterns
  // here, looked up on the disk by the checker threads (started once a
  // chunk is full: a small pass looks up here), and batched here in index
  // order, so the batches and health checks are those of a pass that looks
  // each record up in turn.
  std::optional<passCheckers> checkers;
  base::Error err;
  auto batchItem = [&](passItem& it) {
    if (batch.full()) {
      if ((err = t.runner->CheckHealth())) return false;
      batch.flush();
    }
    const db::FileInfoTruncated& f = it.f;
    if (!f.IsInvalid() && it.ignored) {
      l().Debugln("setting invalid bit on ignored", f);
      batch.append(f.ConvertToInvalidFileInfo(shortID_));
      return true;
    }
    if (!it.check || !it.gone) return true;
    protocol::FileInfo nf;
    nf.Name = f.Name;
    nf.Type = f.Type;
    nf.ModifiedS = f.ModifiedS;
    nf.ModifiedNs = f.ModifiedNs;
    nf.ModifiedBy = shortID_;
    nf.Deleted = true;
    nf.Version = f.Version.Update(shortID_);
    // An invalid record's other counters are not ours to carry on.
    if (f.IsInvalid()) nf.Version = nf.Version.DropOthers(shortID_);
    batch.append(std::move(nf));
    return true;
  };
  auto batchChunk = [&](passChunk c) {
    for (auto& it : c) {
      if (!batchItem(it)) return false;
    }
    return true;
  };
  passChunk chunk;
  auto handOut = [&] {
    if (!checkers) checkers.emplace(*t.plainfs, std::max(1, threads));
    checkers->Add(std::exchange(chunk, {}));
    chunk.reserve(kPassChunkRecords);
    if (checkers->Out() <= kPassChunksPerThread * std::max(1, threads)) return true;
    return batchChunk(checkers->Next());
  };
  chunk.reserve(kPassChunkRecords);
  for (const auto& sub : subs) {
    t.set->WithPrefixedHaveTruncated(protocol::LocalDeviceID, sub, [&](db::FileIntf fi) {
      passItem it;
      it.f = std::move(*fi.Truncated());
      it.ignored = t.ignores->Match(it.f.Name).IsIgnored();
      // Valid and deleted, or invalid and still ignored: left as it is. A
      // valid record stored since the scan began was made from the disk
      // just now (mostly by this walk): a vanished item is the next scan's,
      // as it would be had it vanished after this look-up.
      it.check = it.f.IsInvalid()
                     ? !it.ignored
                     : !it.ignored && !it.f.IsDeleted() && it.f.Sequence <= t.storedAfter;
      chunk.push_back(std::move(it));
      return chunk.size() < kPassChunkRecords || handOut();
    });
    if (err) return err;
  }
  while (checkers && checkers->Out() > 0) {
    if (!batchChunk(checkers->Next())) return err;
  }
  // What is left is less than a chunk: looked up here.
  osutil::DeletedChecker deleted(*t.plainfs);
  for (auto& it : chunk) {
    if (it.check) it.gone = deleted.IsDeleted(it.f.Name);
    if (!batchItem(it)) return err;
  }
  return {};
}

base::Error Model::scanSubdirs(const base::Context& ctx, const scanTarget& t,
                               std::vector<std::string> subs, int64_t& changes) {
  if (auto err = startScan(t, subs)) return err;
  const std::string patterns = t.ignores->Hash();
  const int64_t changesBefore = changes;

  auto stopping = [&](const base::Error& err) {
    l().Debugf("Stopping scan of folder {} due to: {}", t.cfg.Description(), err);
    return err;
  };
  // Each batch is stored on one thread and announced on another, so that
  // its events go out while the next batch is stored: always after the
  // batch is committed, in the order of the batches. Each phase's batches
  // are stored by a storer of its own, finished (every batch committed)
  // before the next phase; every batch is stored and announced on every way
  // out. The announcer is declared first: the storer hands on to it.
  orderedStage<storedBatch> announcer(
      [this, &t](storedBatch b) { announceScanned(t.folder, b.files, b.sequence); },
      kBatchesAwaitingEvents);
  auto store = [this, &t, &announcer](std::vector<protocol::FileInfo> files) {
    auto sequence = storeScanned(t.folder, files);
    announcer.Hand({std::move(files), sequence});
  };
  const int hashers = numHashers(t.folder);
  std::optional<orderedStage<std::vector<protocol::FileInfo>>> storer;
  storer.emplace(store);
  scanBatch batch([&](std::vector<protocol::FileInfo> files) { storer->Hand(std::move(files)); },
                  changes);

  {
    scanner::Config wc;
    wc.Folder = t.folder;
    wc.Subs = subs;
    wc.Matcher = t.ignores;
    wc.TempLifetime = base::Hours(cfg_.Options().KeepTemporariesH);
    wc.CurrentFiler = std::make_shared<cFiler>(*this, t.folder);
    wc.Filesystem = t.mtimefs;
    wc.IgnorePerms = t.cfg.IgnorePerms;
    wc.AutoNormalize = t.cfg.AutoNormalize;
    wc.Hashers = hashers;
    wc.ShortID = shortID_;
    wc.ProgressTickIntervalS = t.cfg.ScanProgressIntervalS;
    wc.UseLargeBlocks = t.cfg.UseLargeBlocks;
    wc.Clock = &clock_;
    wc.Events = &bus_;
    // Scoped to this block: every way out cancels the walk and joins its
    // walker and hasher threads.
    auto walker = scanner::Walk(ctx, std::move(wc));
    if (auto err = t.runner->CheckHealth()) return err;
    // Without any peer's records there is no global record to compare with.
    const bool peersKnown = !t.set->ListDevices().empty();
    while (auto f = walker->C().Recv()) {
      if (batch.full()) {
        if (auto err = t.runner->CheckHealth()) return stopping(err);
        batch.flush();
      }
      if (peersKnown) adoptPulledVersion(*t.set, *f, shortID_, t.cfg.IgnorePerms);
      batch.append(std::move(*f));
    }
  }
  if (auto err = t.runner->CheckHealth()) return stopping(err);
  batch.flush();
  const int64_t walked = changes - changesBefore;
  // The index pass reads what the walk stored.
  storer.reset();
  storer.emplace(store);

  // The index pass: records whose item vanished or became ignored. It has
  // nothing to find when every local record was stored by this walk (none
  // before the scan, and a sequence taken by each of the walk's records
  // only) under the patterns it walked with: the walk gives no ignored or
  // invalid record, and the pass looks up nothing stored since the scan
  // began. Then it is left out, which saves a first scan reading back all
  // it stored.
  const bool walkStoredAll = t.storedAfter == 0 &&
                             t.set->Sequence(protocol::LocalDeviceID) == walked &&
                             t.ignores->Hash() == patterns;
  if (!walkStoredAll) {
    if (subs.empty()) subs.emplace_back();
    if (auto err = indexPass(t, subs, batch, hashers)) return stopping(err);
  }
  if (auto herr = t.runner->CheckHealth()) return stopping(herr);
  batch.flush();
  storer.reset();
  announcer.Finish();

  folderStatRef(t.folder)->ScanCompleted();
  t.runner->setState(folderState::idle);
  return {};
}

// ---- Storing ----

config::FolderConfiguration Model::changeCfg(const std::string& folder) {
  readLock g(fmut_);
  if (auto it = folderCfgs_.find(folder); it != folderCfgs_.end()) return it->second;
  // Removed meanwhile: the events still name it.
  config::FolderConfiguration cfg;
  cfg.ID = folder;
  return cfg;
}

void Model::updateLocalsFromScanning(const std::string& folder,
                                     std::vector<protocol::FileInfo> files) {
  auto sequence = storeScanned(folder, files);
  announceScanned(folder, files, sequence);
}

std::optional<int64_t> Model::storeScanned(const std::string& folder,
                                           std::vector<protocol::FileInfo>& files) {
  updateLocalsSignature(folder, files);
  return storeLocals(folder, files);
}

void Model::announceScanned(const std::string& folder, const std::vector<protocol::FileInfo>& files,
                            std::optional<int64_t> sequence) {
  if (sequence) postLocalIndexUpdated(folder, files, *sequence);
  auto cfg = changeCfg(folder);
  diskChangeDetected(cfg, files, events::kLocalChangeDetected);
}

void Model::updateLocalsFromPulling(const std::string& folder,
                                    std::vector<protocol::FileInfo> files) {
  updateLocals(folder, files);
  auto cfg = changeCfg(folder);
  diskChangeDetected(cfg, files, events::kRemoteChangeDetected);
}

void Model::updateLocals(const std::string& folder, const std::vector<protocol::FileInfo>& files) {
  if (auto sequence = storeLocals(folder, files)) postLocalIndexUpdated(folder, files, *sequence);
}

std::optional<int64_t> Model::storeLocals(const std::string& folder,
                                          const std::vector<protocol::FileInfo>& files) {
  std::shared_ptr<db::FileSet> set;
  {
    readLock g(fmut_);
    if (auto it = folderFiles_.find(folder); it != folderFiles_.end()) set = it->second;
  }
  if (!set) return std::nullopt;
  set->Update(protocol::LocalDeviceID, files);
  return set->Sequence(protocol::LocalDeviceID);
}

void Model::postLocalIndexUpdated(const std::string& folder,
                                  const std::vector<protocol::FileInfo>& files, int64_t sequence) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& f : files) names.push_back(f.Name);
  bus_.Log(events::kLocalIndexUpdated, {{"folder", folder},
                                        {"items", files.size()},
                                        {"filenames", std::move(names)},
                                        {"version", sequence}});
}

void Model::diskChangeDetected(const config::FolderConfiguration& cfg,
                               const std::vector<protocol::FileInfo>& files,
                               events::EventType type) {
  // What every event of the batch shares is made once; most records of a
  // batch have the same last modifier.
  nlohmann::json shared = nlohmann::json::object();
  shared["folder"] = cfg.ID;
  shared["folderID"] = cfg.ID;
  shared["label"] = cfg.Label;
  std::optional<protocol::ShortID> by;
  std::string byText;
  for (const auto& f : files) {
    if (f.IsInvalid()) continue;
    if (by != f.ModifiedBy) {
      by = f.ModifiedBy;
      byText = by->String();
    }
    nlohmann::json data = shared;
    data["action"] = actionOf(f);
    data["type"] = typeOf(f);
    data["path"] = f.Name;
    data["modifiedBy"] = byText;
    bus_.Log(type, std::move(data));
  }
}

}  // namespace tw::model
