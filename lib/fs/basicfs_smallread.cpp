// Batches of small files read through io_uring. Opening, a read, a stat
// and a close are four system calls per file, and on a machine where each
// costs over a microsecond they, not hashing, bound a scan of small files.
// Here the opens of a batch go in one call, then its reads, then its
// closes; the stats stay calls of their own (see below).
#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/basicfs.h"

namespace tw::fs {

namespace {

// One entry per file of a round. Each file of a round is open until the
// round ends: a few per hasher, so that batches cannot use up the process's
// descriptors.
constexpr unsigned kRingEntries = 16;
constexpr size_t kRoundFiles = kRingEntries;

// Set once a ring could not be made or lacks an operation: no later batch
// tries again.
std::atomic<bool> unavailable{false};

// One ring per thread, made on its first batch.
class ring {
 public:
  ring() {
    if (io_uring_queue_init(kRingEntries, &r_, 0) != 0) return;
    made_ = true;
    io_uring_probe* probe = io_uring_get_probe_ring(&r_);
    usable_ = probe != nullptr;
    for (int op : {IORING_OP_OPENAT, IORING_OP_READ, IORING_OP_CLOSE}) {
      usable_ = usable_ && io_uring_opcode_supported(probe, op);
    }
    if (probe != nullptr) io_uring_free_probe(probe);
  }
  ~ring() {
    if (made_) io_uring_queue_exit(&r_);
  }
  ring(const ring&) = delete;
  ring& operator=(const ring&) = delete;

  bool usable() const { return usable_; }
  io_uring_sqe* sqe() { return io_uring_get_sqe(&r_); }

  // Submits the `count` entries prepared and hands each completion to
  // fn(user_data, res). Returns how many entries the kernel took: all of
  // them, or after a failed submission fewer, and then the ring is gone,
  // with the entries it did not take.
  template <typename Fn>
  size_t run(size_t count, Fn&& fn) {
    size_t submitted = 0;
    while (submitted < count) {
      int ret = io_uring_submit(&r_);
      if (ret == -EINTR || ret == -EAGAIN) continue;
      if (ret <= 0) break;
      submitted += static_cast<size_t>(ret);
    }
    // Every entry taken completes; wait for them all: they write into the
    // caller's buffers, and a later round would take their completions.
    for (size_t seen = 0; seen < submitted;) {
      io_uring_cqe* cqe = nullptr;
      int ret = io_uring_wait_cqe(&r_, &cqe);
      if (ret == -EINTR || ret == -EAGAIN || ret == -EBUSY) continue;
      if (ret < 0) base::Bug("fs: lost track of batch reads under way");
      fn(cqe->user_data, cqe->res);
      io_uring_cqe_seen(&r_, cqe);
      seen++;
    }
    if (submitted < count) {
      io_uring_queue_exit(&r_);
      made_ = false;
      usable_ = false;
    }
    return submitted;
  }

 private:
  io_uring r_{};
  bool made_ = false;
  bool usable_ = false;
};

// Rings outlive the threads that used them: making one and tearing it down
// costs more than reading a few dozen small files on a machine where
// mapping memory is slow, and every walk starts hashers of its own. Those
// that no thread holds wait here, up to a bound; the pool is never freed,
// so that a thread ending at exit can still return its ring.
class ringPool {
 public:
  static ringPool& get() {
    static ringPool* pool = new ringPool;
    return *pool;
  }
  std::unique_ptr<ring> take() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto r = std::move(free_.back());
        free_.pop_back();
        return r;
      }
    }
    return std::make_unique<ring>();
  }
  void give(std::unique_ptr<ring> r) {
    if (!r->usable()) return;
    std::lock_guard lk(mu_);
    if (free_.size() < kPooledRings) free_.push_back(std::move(r));
  }

 private:
  static constexpr size_t kPooledRings = 64;
  std::mutex mu_;
  std::vector<std::unique_ptr<ring>> free_;
};

// The ring a thread holds, from its first batch to its end.
class heldRing {
 public:
  ~heldRing() {
    if (r_) ringPool::get().give(std::move(r_));
  }
  ring& get() {
    if (!r_) r_ = ringPool::get().take();
    return *r_;
  }

 private:
  std::unique_ptr<ring> r_;
};

BasicFilesystem::FileStamp stampOf(const struct stat& st) {
  return {static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

bool BasicFilesystem::ReadSmallFiles(std::span<SmallRead> files) {
  if (unavailable.load(std::memory_order_relaxed)) return false;
  thread_local heldRing held;
  ring& r = held.get();
  if (!r.usable()) {
    unavailable.store(true, std::memory_order_relaxed);
    return false;
  }
  for (auto& f : files) f = SmallRead{f.name, f.buf};

  std::vector<std::string> paths;
  std::vector<int> fds;
  std::vector<int> reads;
  // Closes what a round opened, through the ring while it lasts; false
  // when it failed.
  auto closeAll = [&](size_t n) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer follows a descriptor only through the calls it sees:
    // closed through the ring, the stat's use of its number below would seem
    // to race with the number's next owner on another thread.
    for (size_t i = 0; i < n; i++) {
      if (fds[i] >= 0) ::close(fds[i]);
    }
    return true;
#endif
    size_t count = 0;
    for (size_t i = 0; i < n && r.usable(); i++) {
      if (fds[i] < 0) continue;
      io_uring_prep_close(r.sqe(), fds[i]);
      count++;
    }
    // A close error after reading changes nothing.
    const size_t ran = r.usable() ? r.run(count, [](uint64_t, int) {}) : 0;
    if (ran == count && r.usable()) return true;
    // The closes the kernel did not take are made here.
    for (size_t i = 0, k = 0; i < n; i++) {
      if (fds[i] < 0) continue;
      if (k++ >= ran) ::close(fds[i]);
    }
    return false;
  };
  for (size_t start = 0; start < files.size(); start += kRoundFiles) {
    const auto round = files.subspan(start, std::min(kRoundFiles, files.size() - start));
    paths.clear();
    for (auto& f : round) {
      auto p = rooted(f.name);
      paths.push_back(p ? std::move(*p) : std::string());
    }
    // Opens, as Open does: the rooted path, read only.
    fds.assign(round.size(), -1);
    size_t count = 0;
    for (size_t i = 0; i < round.size(); i++) {
      if (paths[i].empty()) continue;
      io_uring_sqe* e = r.sqe();
      io_uring_prep_openat(e, AT_FDCWD, paths[i].c_str(), O_RDONLY | O_CLOEXEC, 0);
      io_uring_sqe_set_data64(e, i);
      count++;
    }
    size_t ran = r.run(count, [&](uint64_t i, int res) {
      if (i < fds.size()) fds[i] = res;
    });
    if (ran != count) {
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
      unavailable.store(true, std::memory_order_relaxed);
      return false;
    }

    for (size_t i = 0; i < round.size(); i++) round[i].ok = fds[i] >= 0;
    reads.assign(round.size(), -1);
    count = 0;
    for (size_t i = 0; i < round.size(); i++) {
      if (!round[i].ok) continue;
      if (round[i].buf.empty()) {
        reads[i] = 0;
        continue;
      }
      io_uring_sqe* e = r.sqe();
      io_uring_prep_read(e, fds[i], round[i].buf.data(), static_cast<unsigned>(round[i].buf.size()),
                         0);
      io_uring_sqe_set_data64(e, i);
      count++;
    }
    ran = r.run(count, [&](uint64_t i, int res) {
      if (i < reads.size()) reads[i] = res;
    });
    if (ran != count) {
      (void)closeAll(round.size());
      unavailable.store(true, std::memory_order_relaxed);
      return false;
    }
    // The stats go straight to the system: the ring would hand each to a
    // worker thread, which costs more than the call.
    for (size_t i = 0; i < round.size(); i++) {
      SmallRead& f = round[i];
      struct stat st {};
      if (!f.ok || reads[i] < 0 || ::fstat(fds[i], &st) != 0) {
        f.ok = false;
        continue;
      }
      f.n = static_cast<size_t>(reads[i]);
      f.after = stampOf(st);
    }
    if (!closeAll(round.size())) {
      unavailable.store(true, std::memory_order_relaxed);
      return false;
    }
  }
  return true;
}

}  // namespace tw::fs
