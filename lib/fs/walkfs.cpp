#include "fs/walkfs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/spin.h"
#include "fs/basicfs.h"
#include "fs/forwarding.h"
#include "fs/util.h"

namespace tw::fs {

namespace {

// Below this many directories open at once the walk looks entries up
// relative to their open directory; deeper ones go by path, so that a deep
// tree cannot use up the process's descriptors.
constexpr int kMaxOpenDirs = 32;
// A directory of at least this many entries has them looked up by helper
// threads a little ahead of the walk: on a tree of small files each look-up
// is a system call, the walk's own thread does nothing else, and the files
// are hashed by several threads at once.
constexpr size_t kLookAheadMin = 32;
// How long an idle helper watches for a directory before it sleeps.
constexpr auto kWatchFor = std::chrono::microseconds(200);

// The look-ups of one open directory's entries, shared between the walk
// (which takes them in order) and the helpers (which make them ahead of
// it). An entry is looked up by whoever claims it first; the walk waits
// only briefly for a look-up under way and makes itself what is not done.
struct dirLookups {
  enum : uint8_t { kFree, kClaimed, kDone };
  explicit dirLookups(std::shared_ptr<BasicFilesystem::OpenDir> d)
      : dir(std::move(d)),
        state(std::make_unique<std::atomic<uint8_t>[]>(dir->names().size())),
        results(dir->names().size()) {}

  // True once every entry was claimed.
  bool drained() const { return next.load(std::memory_order_relaxed) >= results.size(); }
  bool claim(size_t i) {
    uint8_t free = kFree;
    return state[i].compare_exchange_strong(free, kClaimed, std::memory_order_acq_rel);
  }
  // For the walk, at entry i: the look-up a helper made of it, or nothing
  // when the walk is to look it up itself. Helpers that fell behind move
  // on past i. While a helper looks i up, the walk looks up the entries
  // after it instead of waiting; with none left, it waits a few
  // microseconds, less than a second look-up costs, but not longer: the
  // helper may be descheduled.
  std::optional<base::Result<FileInfoPtr>> take(size_t i) {
    size_t n = next.load(std::memory_order_relaxed);
    while (n <= i && !next.compare_exchange_weak(n, i + 1, std::memory_order_relaxed)) {
    }
    if (claim(i)) return std::nullopt;
    std::optional<std::chrono::steady_clock::time_point> until;
    for (int spin = 1;; spin++) {
      if (state[i].load(std::memory_order_acquire) == kDone) return std::move(results[i]);
      if (lookUpNext()) continue;
      if (!until) until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
      if (spin % 16 == 0 && std::chrono::steady_clock::now() > *until) return std::nullopt;
      base::SpinPause();
    }
  }
  // Looks up the next entry no one has claimed; false when none is left.
  bool lookUpNext() {
    const auto& names = dir->names();
    for (;;) {
      size_t j = next.fetch_add(1, std::memory_order_relaxed);
      if (j >= names.size()) return false;
      if (!claim(j)) continue;
      results[j] = dir->Lstat(names[j]);
      state[j].store(kDone, std::memory_order_release);
      return true;
    }
  }

  const std::shared_ptr<BasicFilesystem::OpenDir> dir;  // kept open while helpers use it
  const std::unique_ptr<std::atomic<uint8_t>[]> state;
  std::vector<base::Result<FileInfoPtr>> results;  // an entry's, once kDone
  std::atomic<size_t> next{0};                     // the next entry a helper tries
  // Set by the walk: while it is below another directory, or once it is
  // past this one, no helper looks up more of it.
  std::atomic<bool> paused{false};
  std::atomic<bool> finished{false};
};

// The helper threads, shared by every walk of the process and started on
// first use. They work on the innermost open directory with entries left
// that its walk is in, so a look-up is never far ahead of the walk.
class lookAheadPool {
 public:
  // Never destroyed: a walk still running while the process exits (on
  // another thread than the one calling exit) must not meet a pool torn
  // down by the static destructors. Its threads end with the process.
  static lookAheadPool& get() {
    static lookAheadPool* pool = new lookAheadPool;
    return *pool;
  }
  void add(const std::shared_ptr<dirLookups>& d) {
    {
      std::lock_guard lock(mu_);
      dirs_.push_back(d);
      changes_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
  }
  void remove(const std::shared_ptr<dirLookups>& d) {
    d->finished.store(true, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    std::erase(dirs_, d);
  }
  // Walks under way; helpers watch for work only while there are some.
  void walking(int delta) { walks_.fetch_add(delta, std::memory_order_relaxed); }
  void pause(dirLookups& d, bool on) {
    {
      std::lock_guard lock(mu_);
      d.paused.store(on, std::memory_order_relaxed);
      if (!on) changes_.fetch_add(1, std::memory_order_release);
    }
    if (!on) cv_.notify_all();
  }

 private:
  lookAheadPool() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 2u);
    for (unsigned i = 0; i < n; i++) threads_.emplace_back([this] { run(); });
  }

  // The directory to work on, under mu_: the innermost one with work left.
  std::shared_ptr<dirLookups> pick() {
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      dirLookups& d = **it;
      if (d.finished.load(std::memory_order_relaxed) || d.paused.load(std::memory_order_relaxed)) {
        continue;
      }
      if (!d.drained()) return *it;
    }
    return nullptr;
  }

  // Under mu_ (held by lock): the directory to work on once there is one.
  // A walk opens its next directory soon after it leaves one, and waking a
  // sleeping helper takes about as long as looking up a small directory
  // alone, so while a walk is under way a helper watches for work a little
  // while before it sleeps.
  std::shared_ptr<dirLookups> awaitWork(std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<dirLookups> d = pick();
    const auto until = std::chrono::steady_clock::now() + kWatchFor;
    while (!d && walks_.load(std::memory_order_relaxed) > 0 &&
           std::chrono::steady_clock::now() < until) {
      const uint64_t seen = changes_.load(std::memory_order_acquire);
      lock.unlock();
      while (changes_.load(std::memory_order_acquire) == seen &&
             std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 32; i++) base::SpinPause();
      }
      lock.lock();
      d = pick();
    }
    if (!d) cv_.wait(lock, [&] { return (d = pick()) != nullptr; });
    return d;
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      std::shared_ptr<dirLookups> d = awaitWork(lock);
      lock.unlock();
      while (!d->paused.load(std::memory_order_relaxed) &&
             !d->finished.load(std::memory_order_relaxed)) {
        if (!d->lookUpNext()) break;
      }
      d.reset();  // the directory closes with its last user
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int> walks_{0};
  std::atomic<uint64_t> changes_{0};               // directories added or resumed
  std::vector<std::shared_ptr<dirLookups>> dirs_;  // outermost first
  std::vector<std::thread> threads_;
};

class walkFilesystem final : public ForwardingFilesystem {
 public:
  explicit walkFilesystem(std::shared_ptr<Filesystem> next)
      : ForwardingFilesystem(next), basic_(dynamic_cast<BasicFilesystem*>(next.get())) {}

  base::Error Walk(std::string_view root, const WalkFunc& fn) override {
    auto info = next().Lstat(root);
    if (!info) return fn(std::string(root), nullptr, info.error());
    lookAheadPool::get().walking(1);
    struct ended {
      ~ended() { lookAheadPool::get().walking(-1); }
    } end;
    return walk(std::string(root), *info, fn, 0);
  }

  BasicFilesystem* ReadsFrom() override { return next().ReadsFrom(); }

  // The walk looks entries up through the wrapped filesystem's Lstat.
  base::Result<FileInfoPtr> LstatWalked(std::string_view name, const FileInfoPtr& walked) override {
    return next().LstatWalked(name, walked);
  }

 private:
  // Visits path, then (pre-order) its entries in listing order. Entries are
  // examined with Lstat, so symbolic links are never followed.
  base::Error walk(const std::string& path, const FileInfoPtr& info, const WalkFunc& fn,
                   int depth) {
    auto canon = Canonicalize(path);
    if (!canon) return canon.error();
    const std::string& p = *canon;
    if (auto err = fn(p, info, {})) {
      if (info->IsDir() && err == SkipDir) return {};
      return err;
    }
    // The folder root is listed even when it does not show as a directory.
    if (!info->IsDir() && p != ".") return {};

    std::shared_ptr<BasicFilesystem::OpenDir> dir;
    std::vector<std::string> names;
    if (basic_ != nullptr && depth < kMaxOpenDirs) {
      auto opened = basic_->OpenDirectory(p);
      if (!opened) return fn(p, info, opened.error());
      dir = std::move(*opened);
    } else {
      auto listed = next().DirNames(p);
      if (!listed) return fn(p, info, listed.error());
      names = std::move(*listed);
    }
    std::shared_ptr<dirLookups> ahead;
    if (dir && dir->names().size() >= kLookAheadMin) {
      ahead = std::make_shared<dirLookups>(dir);
      lookAheadPool::get().add(ahead);
    }
    // The helpers stop on this directory however the walk leaves it.
    struct finisher {
      const std::shared_ptr<dirLookups>& d;
      ~finisher() {
        if (d) lookAheadPool::get().remove(d);
      }
    } finish{ahead};

    const auto& entries = dir ? dir->names() : names;
    std::string child;
    for (size_t i = 0; i < entries.size(); i++) {
      const std::string& name = entries[i];
      child = cleanPath(p + "/" + name);
      std::optional<base::Result<FileInfoPtr>> made;
      if (ahead) made = ahead->take(i);
      base::Result<FileInfoPtr> childInfo =
          made ? std::move(*made) : dir ? dir->Lstat(name) : next().Lstat(child);
      if (!childInfo) {
        if (auto err = fn(child, nullptr, childInfo.error()); err && err != SkipDir) return err;
        continue;
      }
      // Below a subdirectory the helpers leave this one alone, so that no
      // look-up gets far ahead of the walk.
      const bool descend = ahead && (*childInfo)->IsDir();
      if (descend) lookAheadPool::get().pause(*ahead, true);
      auto err = walk(child, *childInfo, fn, depth + 1);
      if (descend) lookAheadPool::get().pause(*ahead, false);
      if (err) {
        if (!(*childInfo)->IsDir() || err != SkipDir) return err;
      }
    }
    return {};
  }

  // The wrapped filesystem when it is the disk's own, which can look
  // entries up relative to their directory; null otherwise.
  BasicFilesystem* const basic_;
};

}  // namespace

std::shared_ptr<Filesystem> newWalkFilesystem(std::shared_ptr<Filesystem> next) {
  return std::make_shared<walkFilesystem>(std::move(next));
}

}  // namespace tw::fs
