#include "notify/watcher_inotify.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "logger/logger.h"
#include "notify/event_inotify.h"

namespace tw::notify {

namespace {

class systemInotify final : public inotifyKernel {
 public:
  base::Result<int> Init1(int flags) override {
    int fd = ::inotify_init1(flags);
    if (fd < 0) return base::Fail(base::ErrnoError(errno));
    return fd;
  }
  base::Result<int> AddWatch(int fd, const std::string& path, uint32_t mask) override {
    int wd = ::inotify_add_watch(fd, path.c_str(), mask);
    if (wd < 0) return base::Fail(base::ErrnoError(errno));
    return wd;
  }
  base::Error RmWatch(int fd, int wd) override {
    if (::inotify_rm_watch(fd, wd) != 0) return base::ErrnoError(errno);
    return {};
  }
};

// Closes fd; an interruption counts as closed.
base::Error closeFd(int fd) {
  if (::close(fd) != 0 && errno != EINTR) return base::ErrnoError(errno);
  return {};
}

std::string entryPath(const std::string& dir, const std::string& name) {
  if (name.empty()) return dir;
  std::string p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

}  // namespace

const base::Error errClosing = base::NewError("notify: watcher is closing");

inotifyKernel& systemKernel() {
  static inotifyKernel* k = new systemInotify;
  return *k;
}

inotify::inotify(std::shared_ptr<base::Chan<EventInfo>> c, inotifyKernel& k)
    : c_(std::move(c)), k_(k) {}

inotify::~inotify() { Close(); }

base::Error inotify::Watch(const std::string& path, Event e) {
  if (e & ~kWatchable) return errUnknownEvent;
  if (base::Error err = lazyinit()) return err;
  // Held across the kernel call: a directory deleted meanwhile has its new
  // watch dropped at once, and the kernel's report of that must find the
  // record, or the record would stay for good.
  sync::LockGuard lk(mu_);
  auto wd = k_.AddWatch(fd_.load(), path, encode(e));
  if (!wd) return wd.error();
  if (auto it = m_.find(*wd); it != m_.end()) {
    // The same directory reached again, maybe under another path: its
    // events keep the path it was first watched under.
    it->second.mask = e;
    return {};
  }
  m_.emplace(*wd, watched{path, e});
  byPath_.emplace(path, *wd);
  return {};
}

base::Error inotify::Rewatch(const std::string& path, Event, Event e) { return Watch(path, e); }

base::Error inotify::Unwatch(const std::string& path) {
  // Held across the kernel call, so that the kernel's record of the removal
  // finds no record left and does not report the watch as dropped.
  sync::LockGuard lk(mu_);
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return base::NewError("notify: " + path + " is not watched");
  int32_t wd = it->second;
  if (base::Error err = removeInotifyWatch(fd_.load(), wd)) return err;
  eraseLocked(wd);
  return {};
}

bool inotify::Watched(const std::string& path) {
  sync::ReadGuard lk(mu_);
  return byPath_.contains(path);
}

size_t inotify::recordsForTest() {
  sync::ReadGuard lk(mu_);
  return m_.size();
}

void inotify::eraseLocked(int32_t wd) {
  auto it = m_.find(wd);
  if (it == m_.end()) return;
  auto [first, last] = byPath_.equal_range(it->second.path);
  for (auto p = first; p != last; ++p) {
    if (p->second == wd) {
      byPath_.erase(p);
      break;
    }
  }
  m_.erase(it);
}

base::Error inotify::removeInotifyWatch(int fd, int32_t wd) {
  base::Error err = k_.RmWatch(fd, wd);
  // The kernel answers EINVAL for a watch it already dropped.
  if (err && err.Errno() == EINVAL) return {};
  return err;
}

base::Error inotify::Close() {
  base::Error first;
  {
    sync::LockGuard lk(mu_);
    if (fd_.load() == -1) return {};
    const int fd = fd_.load();
    for (const auto& [wd, rec] : m_) {
      base::Error err = removeInotifyWatch(fd, wd);
      if (err && !first) first = err;
    }
    m_.clear();
    byPath_.clear();
    const char zero = 0;
    if (::write(pipefd_[1], &zero, 1) != 1) {
      return first ? first : base::SysError("notify: write to wake-up pipe", errno);
    }
    closing_ = true;
  }
  // The reading thread wakes on the pipe, closes everything and closes the
  // batch queue, which ends the senders.
  for (auto& s : senders_) {
    if (s.joinable()) s.join();
  }
  if (reader_.joinable()) reader_.join();
  sync::LockGuard lk(mu_);
  closing_ = false;
  return first;
}

base::Error inotify::lazyinit() {
  if (fd_.load() != -1) return {};
  sync::LockGuard lk(mu_);
  if (fd_.load() != -1) return {};  // another caller opened it meanwhile
  if (closing_) return errClosing;
  auto fd = k_.Init1(IN_CLOEXEC);
  if (!fd) return fd.error();
  if (base::Error err = epollinit(*fd)) {
    epollclose();
    closeFd(*fd);
    return err;
  }
  fd_.store(*fd);
  auto batches = std::make_shared<batchChan>(0);
  reader_ = std::jthread(
      [this, fd = *fd, ep = epfd_, wake = pipefd_[0], batches] { loop(fd, ep, wake, batches); });
  for (auto& s : senders_) s = std::jthread([this, batches] { send(batches); });
  return {};
}

base::Error inotify::epollinit(int fd) {
  // Close-on-exec, like the inotify descriptor, so that commands the
  // daemon runs do not inherit them.
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return base::ErrnoError(errno);
  if (::pipe2(pipefd_, O_CLOEXEC) != 0) {
    pipefd_[0] = pipefd_[1] = -1;
    return base::ErrnoError(errno);
  }
  for (int watchedFd : {fd, pipefd_[0]}) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = watchedFd;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, watchedFd, &ev) != 0) return base::ErrnoError(errno);
  }
  return {};
}

base::Error inotify::epollclose() {
  base::Error first;
  for (int* fd : {&epfd_, &pipefd_[0], &pipefd_[1]}) {
    if (*fd < 0) continue;
    base::Error err = closeFd(*fd);
    if (err && !first) first = err;
    *fd = -1;
  }
  return first;
}

void inotify::loop(int fd, int epfd, int wakefd, std::shared_ptr<batchChan> batches) {
  for (;;) {
    struct epoll_event ev = {};
    int n = ::epoll_wait(epfd, &ev, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      logger::DefaultLogger().Fatalf("notify: epoll_wait(2) error {}", base::ErrnoText(errno));
    }
    if (n == 0) continue;
    if (ev.data.fd == fd) {
      std::vector<EventInfo> batch = read(fd);
      if (!batch.empty()) batches->Send(std::move(batch));
      continue;
    }
    if (ev.data.fd != wakefd) continue;
    sync::LockGuard lk(mu_);
    if (base::Error err = closeFd(fd)) {
      logger::DefaultLogger().Fatalf("notify: close(2) error {}", err);
    }
    fd_.store(-1);
    if (base::Error err = epollclose()) {
      logger::DefaultLogger().Fatalf("notify: epollclose error {}", err);
    }
    batches->Close();
    return;
  }
}

std::vector<EventInfo> inotify::read(int fd) {
  if (buffer_.empty()) buffer_.resize(kReadBufferBytes);
  ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
  if (n < 0) return {};
  return decodeRecords(std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(n)));
}

void inotify::send(std::shared_ptr<batchChan> batches) {
  for (;;) {
    auto batch = batches->Recv();
    if (!batch) return;
    for (auto& ev : transform(std::move(*batch))) {
      // A closed queue means the tree is closing: drop the rest.
      if (c_->Send(std::move(ev))) break;
    }
  }
}

std::vector<EventInfo> inotify::transform(std::vector<EventInfo> batch) {
  std::vector<EventInfo> out;
  std::vector<EventInfo> extras;
  std::vector<EventInfo> gone;
  out.reserve(2 * batch.size());
  bool overflowed = false;
  {
    sync::ReadGuard lk(mu_);
    for (auto& ev : batch) {
      const InotifyEvent sys = ev.Sys();
      if (sys.Mask & kInQOverflow) {
        // Not silent: receivers learn that changes were lost and rescan.
        if (!overflowed) out.emplace_back(InQOverflow, "", sys);
        overflowed = true;
        continue;
      }
      auto it = m_.find(sys.Wd);
      if (it == m_.end()) continue;
      if (sys.Mask & kInIgnored) {
        gone.push_back(ev);
        continue;
      }
      if ((sys.Mask & encode(it->second.mask)) == 0) continue;
      ev.SetPath(entryPath(it->second.path, ev.Path()));
      if (auto second = decode(it->second.mask, &ev)) extras.push_back(std::move(*second));
      if (ev.Event() != 0) out.push_back(std::move(ev));
    }
  }
  std::move(extras.begin(), extras.end(), std::back_inserter(out));
  if (gone.empty()) return out;
  // The kernel dropped these watches (their directories were deleted):
  // forget them, and tell the tree unless the path was watched anew.
  sync::LockGuard lk(mu_);
  for (auto& ev : gone) {
    auto it = m_.find(ev.Sys().Wd);
    if (it == m_.end()) continue;
    std::string path = it->second.path;
    eraseLocked(ev.Sys().Wd);
    if (!byPath_.contains(path)) out.emplace_back(InIgnored, std::move(path), ev.Sys());
  }
  return out;
}

}  // namespace tw::notify
