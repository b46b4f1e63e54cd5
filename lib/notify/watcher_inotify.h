// The kernel end of the watch tree: one inotify instance with one kernel
// watch per directory. A reading thread waits in epoll on the inotify
// descriptor and a wake-up pipe; two sender threads turn the kernel's
// records into events on the tree's event queue (borrowed as a shared
// queue). Opened by the first Watch, closed by Close. Safe from any thread;
// its lock is always taken after the tree's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "notify/tree.h"
#include "sync/sync.h"

namespace tw::notify {

// The inotify system calls, a seam for tests that inject the limits errors.
class inotifyKernel {
 public:
  virtual ~inotifyKernel() = default;
  virtual base::Result<int> Init1(int flags) = 0;
  virtual base::Result<int> AddWatch(int fd, const std::string& path, uint32_t mask) = 0;
  virtual base::Error RmWatch(int fd, int wd) = 0;
};
// The real calls; never destroyed.
inotifyKernel& systemKernel();

// Bytes of one read: 64 record headers with names of up to 4096 bytes.
inline constexpr size_t kReadBufferBytes = 64 * (16 + 4097);

// Watch's answer while a Close is still waiting for the watcher's threads.
extern const base::Error errClosing;  // "notify: watcher is closing"

class inotify final : public watcher {
 public:
  // Nothing is opened until the first Watch. k must outlive the watcher.
  explicit inotify(std::shared_ptr<base::Chan<EventInfo>> c, inotifyKernel& k = systemKernel());
  ~inotify() override;
  inotify(const inotify&) = delete;
  inotify& operator=(const inotify&) = delete;

  // Fails with errUnknownEvent for internal bits or bits outside the kernel
  // and generic kinds; system errors (24: instance limit, 28: watch limit)
  // come back as they are.
  base::Error Watch(const std::string& path, Event e) override;
  base::Error Rewatch(const std::string& path, Event old, Event e) override;
  base::Error Unwatch(const std::string& path) override;
  bool Watched(const std::string& path) override;
  base::Error Close() override;

  // The events of one batch of records, in kernel order, then the kernel
  // kinds asked for, then the watches the kernel dropped (InIgnored). A
  // kernel queue overflow gives one InQOverflow event with an empty path.
  std::vector<EventInfo> transform(std::vector<EventInfo> batch);

  // For tests: the inotify descriptor (-1 while closed) and the records.
  int fdForTest() const { return fd_.load(); }
  size_t recordsForTest();

 private:
  struct watched {
    std::string path;  // as first given for the descriptor
    Event mask = 0;    // the set last asked for
  };
  using batchChan = base::Chan<std::vector<EventInfo>>;

  base::Error lazyinit();
  base::Error epollinit(int fd);
  base::Error epollclose();
  void loop(int fd, int epfd, int wakefd, std::shared_ptr<batchChan> batches);
  std::vector<EventInfo> read(int fd);
  void send(std::shared_ptr<batchChan> batches);
  base::Error removeInotifyWatch(int fd, int32_t wd);
  void eraseLocked(int32_t wd);

  // Set at construction.
  const std::shared_ptr<base::Chan<EventInfo>> c_;
  inotifyKernel& k_;

  sync::RWMutex mu_;
  // Guarded by mu_:
  std::unordered_map<int32_t, watched> m_;
  std::unordered_multimap<std::string, int32_t> byPath_;  // the same records by path
  int pipefd_[2] = {-1, -1};
  int epfd_ = -1;
  // Set while Close waits for the threads: a Watch then must not open the
  // watcher again and replace threads that Close is still joining.
  bool closing_ = false;
  std::jthread reader_;
  std::jthread senders_[2];

  // Written under mu_; the reading thread and Unwatch read it without.
  std::atomic<int> fd_{-1};

  // Touched only by the reading thread.
  std::vector<uint8_t> buffer_;
};

}  // namespace tw::notify
