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
// While the walk is below one subdirectory of a large directory, a helper
// opens and lists the next one: the walk's own thread then never lists a
// directory that follows another, and the helpers have work meanwhile. To
// find it, the helper looks up at most this many entries itself.
constexpr size_t kFetchScan = 16;
// A directory's walk may skip this many of the subdirectories opened ahead
// for it (such as the folder's own internal one), and one in eight of
// those it enters, before it has no more opened ahead.
constexpr size_t kFetchesUnusedMin = 2;

struct dirLookups;
// Look-ups ahead for dir when it is large enough to be worth them, else null.
std::shared_ptr<dirLookups> lookupsFor(const std::shared_ptr<BasicFilesystem::OpenDir>& dir);

// The next subdirectory that the walk will enter, opened and listed ahead.
struct prefetched {
  size_t index = 0;  // in its parent's listing
  std::shared_ptr<BasicFilesystem::OpenDir> parent;
  std::shared_ptr<BasicFilesystem::OpenDir> dir;
  std::shared_ptr<dirLookups> ahead;  // its look-ups, for a large one
  bool used = false;                  // walked by the walk; set by it
};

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

  // Waits for the look-up of entry k that someone else claimed; false when
  // the walk left this directory meanwhile.
  bool awaitDone(size_t k) const {
    for (int spin = 1; state[k].load(std::memory_order_acquire) != kDone; spin++) {
      if (finished.load(std::memory_order_relaxed)) return false;
      if (spin % 64 == 0) {
        std::this_thread::yield();
      } else {
        base::SpinPause();
      }
    }
    return true;
  }

  // For a helper, while the walk is below entry from - 1: the first
  // subdirectory from there on, opened and listed; null when none is near
  // or it cannot be opened (the walk then opens it itself and reports what
  // fails).
  std::shared_ptr<prefetched> fetchNext(size_t from) {
    const auto& names = dir->names();
    size_t looked = 0;
    for (size_t k = from; k < names.size(); k++) {
      if (state[k].load(std::memory_order_acquire) == kFree && looked == kFetchScan) break;
      if (claim(k)) {
        results[k] = dir->Lstat(names[k]);
        state[k].store(kDone, std::memory_order_release);
        looked++;
      } else if (!awaitDone(k)) {
        return nullptr;
      }
      if (!results[k] || !(*results[k])->IsDir()) continue;
      auto sub = dir->OpenSub(names[k]);
      // Replaced since it was looked up: the walk goes by the look-up.
      if (!sub || !BasicFilesystem::OpenDir::Describes(**results[k], **sub)) return nullptr;
      auto f = std::make_shared<prefetched>();
      f->index = k;
      f->parent = dir;
      f->dir = std::move(*sub);
      f->ahead = lookupsFor(f->dir);
      return f;
    }
    return nullptr;
  }

  const std::shared_ptr<BasicFilesystem::OpenDir> dir;  // kept open while helpers use it
  const std::unique_ptr<std::atomic<uint8_t>[]> state;
  std::vector<base::Result<FileInfoPtr>> results;  // an entry's, once kDone
  std::atomic<size_t> next{0};                     // the next entry a helper tries
  // Set by the walk: while it is below another directory, or once it is
  // past this one, no helper looks up more of it.
  std::atomic<bool> paused{false};
  std::atomic<bool> finished{false};

  // Under the pool's lock. The next subdirectory to open ahead: wanted from
  // fetchFrom on, being opened, or done (fetched, null when none was).
  enum class fetching : uint8_t { kNone, kWanted, kRunning, kDone };
  fetching fetch = fetching::kNone;
  size_t fetchFrom = 0;
  std::shared_ptr<prefetched> fetched;
  // Opened ahead and not entered yet: helpers look it up only when the
  // directories the walk is in have nothing left.
  bool early = false;
  // Subdirectories opened ahead that the walk entered, and that it did
  // not; once it skips too many, no more are.
  size_t fetchesUsed = 0;
  size_t fetchesUnused = 0;
  bool fetchesSkipped() const { return fetchesUnused > kFetchesUnusedMin + fetchesUsed / 8; }
};

std::shared_ptr<dirLookups> lookupsFor(const std::shared_ptr<BasicFilesystem::OpenDir>& dir) {
  if (dir->names().size() < kLookAheadMin) return nullptr;
  return std::make_shared<dirLookups>(dir);
}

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
    dropFetched(*d);
    unwant(*d);
  }
  // Walks under way; helpers watch for work only while there are some.
  void walking(int delta) { walks_.fetch_add(delta, std::memory_order_relaxed); }
  // For the walk, back from below a subdirectory of d. A helper looks for
  // the next subdirectory only while the walk is below one: the walk takes
  // d's look-ups once it is back.
  void resume(dirLookups& d) {
    {
      std::unique_lock lock(mu_);
      fetched_.wait(lock, [&] { return d.fetch != dirLookups::fetching::kRunning; });
      unwant(d);
      d.paused.store(false, std::memory_order_relaxed);
      changes_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
  }
  // For the walk, going below entry i of d, a directory: pauses d and
  // returns the entry opened ahead, if it was; with fetch, has a helper
  // open the next subdirectory of d meanwhile.
  std::shared_ptr<prefetched> descend(dirLookups& d, size_t i, bool fetch) {
    std::shared_ptr<prefetched> got;
    bool wanted = false;
    {
      std::lock_guard lock(mu_);
      d.paused.store(true, std::memory_order_relaxed);
      if (d.fetch == dirLookups::fetching::kDone && d.fetched && d.fetched->index == i) {
        got = std::move(d.fetched);
        d.fetch = dirLookups::fetching::kNone;
      }
      // One opened for an entry the walk passed over is of no more use.
      if (d.fetch == dirLookups::fetching::kDone && (!d.fetched || d.fetched->index < i)) {
        dropFetched(d);
      }
      if (fetch && !d.fetchesSkipped() && d.fetch == dirLookups::fetching::kNone) {
        d.fetch = dirLookups::fetching::kWanted;
        wanted_.fetch_add(1, std::memory_order_relaxed);
        d.fetchFrom = i + 1;
        changes_.fetch_add(1, std::memory_order_release);
        wanted = true;
      }
    }
    if (wanted) cv_.notify_one();
    return got;
  }
  // The walk enters a directory opened ahead: its look-ups come first now.
  void enter(dirLookups& d) {
    {
      std::lock_guard lock(mu_);
      d.early = false;
      changes_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
  }
  // For the walk, back from a subdirectory of parent that was opened ahead:
  // it was entered, or the callback skipped it. A parent where that
  // happens more than now and then (it ignores some subdirectories) opens
  // no more ahead.
  void settle(dirLookups& parent, const prefetched& f) {
    if (!f.used && f.ahead) remove(f.ahead);
    std::lock_guard lock(mu_);
    (f.used ? parent.fetchesUsed : parent.fetchesUnused)++;
  }

 private:
  lookAheadPool() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 2u);
    for (unsigned i = 0; i < n; i++) threads_.emplace_back([this] { run(); });
  }

  // Under mu_: no helper is to open d's next subdirectory any more.
  void unwant(dirLookups& d) {
    if (d.fetch != dirLookups::fetching::kWanted) return;
    d.fetch = dirLookups::fetching::kNone;
    wanted_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Under mu_: drops what was opened ahead for d.
  void dropFetched(dirLookups& d) {
    if (d.fetched && d.fetched->ahead) {
      d.fetched->ahead->finished.store(true, std::memory_order_relaxed);
      std::erase(dirs_, d.fetched->ahead);
    }
    d.fetched.reset();
    if (d.fetch == dirLookups::fetching::kDone) d.fetch = dirLookups::fetching::kNone;
  }

  // The directory to work on, under mu_: one whose next subdirectory is
  // wanted (then claimed: *open is set), as the walk will wait for it, else
  // the innermost one the walk is in with look-ups left, else one opened
  // ahead with look-ups left.
  std::shared_ptr<dirLookups> pick(bool* open) {
    *open = false;
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      dirLookups& d = **it;
      if (d.fetch == dirLookups::fetching::kWanted && !d.finished.load(std::memory_order_relaxed)) {
        d.fetch = dirLookups::fetching::kRunning;
        wanted_.fetch_sub(1, std::memory_order_relaxed);
        *open = true;
        return *it;
      }
    }
    std::shared_ptr<dirLookups> early;
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      dirLookups& d = **it;
      if (d.finished.load(std::memory_order_relaxed) || d.paused.load(std::memory_order_relaxed) ||
          d.drained()) {
        continue;
      }
      if (!d.early) return *it;
      if (!early) early = *it;
    }
    return early;
  }

  // A helper opens the next subdirectory of d (claimed in pick).
  void open(dirLookups& d, std::unique_lock<std::mutex>& lock) {
    const size_t from = d.fetchFrom;
    lock.unlock();
    auto f = d.fetchNext(from);
    lock.lock();
    d.fetch = dirLookups::fetching::kDone;
    // The walk may have left d meanwhile; then nothing is kept.
    if (!d.finished.load(std::memory_order_relaxed)) {
      d.fetched = std::move(f);
      if (d.fetched && d.fetched->ahead) {
        d.fetched->ahead->early = true;
        dirs_.push_back(d.fetched->ahead);
        changes_.fetch_add(1, std::memory_order_release);
      }
    }
    fetched_.notify_all();
  }

  // Under mu_ (held by lock): the directory to work on once there is one.
  // A walk opens its next directory soon after it leaves one, and waking a
  // sleeping helper takes about as long as looking up a small directory
  // alone, so while a walk is under way a helper watches for work a little
  // while before it sleeps.
  std::shared_ptr<dirLookups> awaitWork(std::unique_lock<std::mutex>& lock, bool* open) {
    std::shared_ptr<dirLookups> d = pick(open);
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
      d = pick(open);
    }
    if (!d) cv_.wait(lock, [&] { return (d = pick(open)) != nullptr; });
    return d;
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      bool opening = false;
      std::shared_ptr<dirLookups> d = awaitWork(lock, &opening);
      if (opening) {
        open(*d, lock);
        continue;
      }
      lock.unlock();
      // A subdirectory to open comes first: the walk will wait for it.
      while (!d->paused.load(std::memory_order_relaxed) &&
             !d->finished.load(std::memory_order_relaxed) &&
             wanted_.load(std::memory_order_relaxed) == 0) {
        if (!d->lookUpNext()) break;
      }
      d.reset();  // the directory closes with its last user
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable fetched_;  // a subdirectory was opened ahead, or none could be
  std::atomic<int> walks_{0};
  std::atomic<uint64_t> changes_{0};               // directories added or resumed, or wanted opened
  std::atomic<int> wanted_{0};                     // subdirectories wanted opened, not yet claimed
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
  // canonical: path is in canonical form already. pre: path opened ahead,
  // if it was.
  base::Error walk(const std::string& path, const FileInfoPtr& info, const WalkFunc& fn, int depth,
                   bool canonical = false, prefetched* pre = nullptr) {
    base::Result<std::string> canon;
    if (!canonical) {
      canon = Canonicalize(path);
      if (!canon) return canon.error();
    }
    const std::string& p = canonical ? path : *canon;
    if (auto err = fn(p, info, {})) {
      if (info->IsDir() && err == SkipDir) return {};
      return err;
    }
    // The folder root is listed even when it does not show as a directory.
    if (!info->IsDir() && p != ".") return {};

    std::shared_ptr<BasicFilesystem::OpenDir> dir;
    std::vector<std::string> names;
    std::shared_ptr<dirLookups> ahead;
    // The callback may have renamed or replaced it since it was opened.
    if (pre != nullptr && !pre->parent->Holds(pre->parent->names()[pre->index], *pre->dir)) {
      pre = nullptr;
    }
    if (pre != nullptr) {
      pre->used = true;
      dir = pre->dir;
      ahead = pre->ahead;
      if (ahead) lookAheadPool::get().enter(*ahead);
    } else if (basic_ != nullptr && depth < kMaxOpenDirs) {
      auto opened = basic_->OpenDirectory(p);
      if (!opened) return fn(p, info, opened.error());
      dir = std::move(*opened);
    } else {
      auto listed = next().DirNames(p);
      if (!listed) return fn(p, info, listed.error());
      names = std::move(*listed);
    }
    if (!ahead && dir && (ahead = lookupsFor(dir))) lookAheadPool::get().add(ahead);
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
      // A name the system listed is a plain one (no "/", ".", ".." or NUL),
      // so the joined path is canonical as it stands.
      if (!dir) {
        child = cleanPath(p + "/" + name);
      } else if (p == ".") {
        child = name;
      } else {
        child.assign(p).append(1, '/').append(name);
      }
      std::optional<base::Result<FileInfoPtr>> made;
      if (ahead) made = ahead->take(i);
      base::Result<FileInfoPtr> childInfo =
          made ? std::move(*made) : dir ? dir->Lstat(name) : next().Lstat(child);
      if (!childInfo) {
        if (auto err = fn(child, nullptr, childInfo.error()); err && err != SkipDir) return err;
        continue;
      }
      // Below a subdirectory the helpers leave this one alone, so that no
      // look-up gets far ahead of the walk, but for opening the next
      // subdirectory (when the walk would open it itself).
      const bool descend = ahead && (*childInfo)->IsDir();
      std::shared_ptr<prefetched> pre;
      if (descend) pre = lookAheadPool::get().descend(*ahead, i, depth + 1 < kMaxOpenDirs);
      auto err = walk(child, *childInfo, fn, depth + 1, dir != nullptr, pre.get());
      if (descend) {
        if (pre) lookAheadPool::get().settle(*ahead, *pre);
        lookAheadPool::get().resume(*ahead);
      }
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
