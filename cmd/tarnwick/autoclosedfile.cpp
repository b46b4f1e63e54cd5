/*
 * Keeps a log file open only around bursts of writes. Write opens the file on demand and re-arms a
 * timer whose callback closes it; the descriptor, open time and timer live in a shared State under
 * one mutex, so the timer cannot close the file in the middle of a write.
 */
#include "autoclosedfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/quote.h"

namespace tw::tarnwick {

struct autoclosedFile::State {
  // Set at construction.
  const std::string name;
  const base::Duration closeDelay;
  const base::Duration maxOpenTime;
  base::Clock& clock;

  std::mutex mut;
  // Guarded by mut:
  int fd = -1;
  base::Time opened;  // of the last open; zero before the first
  bool everOpened = false;
  base::Timer closeTimer;

  State(std::string n, base::Duration d, base::Duration m, base::Clock& c)
      : name(std::move(n)), closeDelay(d), maxOpenTime(m), clock(c) {}

  // Closes the open file, if any; mut held.
  base::Error closeLocked() {
    if (fd < 0) return {};
    // fd becomes -1 before the result is known, so a failed close is never repeated on a number
    // the system may have reused.
    int rc = ::close(std::exchange(fd, -1));
    if (rc != 0 && errno != EINTR) return base::SysError("close " + name, errno);
    return {};
  }

  // Arms the timer to close the file after d. The timer holds the state
  // weakly, so a firing that races the writer's end does nothing.
  void armLocked(base::Duration d, const std::shared_ptr<State>& self) {
    std::weak_ptr<State> weak = self;
    closeTimer = clock.AfterFunc(d, [weak] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lk(s->mut);
      (void)s->closeLocked();
    });
  }
};

autoclosedFile::autoclosedFile(std::string name, base::Duration closeDelay,
                               base::Duration maxOpenTime, base::Clock& clock)
    : s_(std::make_shared<State>(std::move(name), closeDelay, maxOpenTime, clock)) {
  std::lock_guard lk(s_->mut);
  // No file is open yet; if none is by the time this fires, closeLocked finds fd at -1 and does
  // nothing.
  s_->armLocked(base::Minutes(1), s_);
}

autoclosedFile::~autoclosedFile() { (void)Close(); }

base::Error autoclosedFile::Write(std::string_view data) {
  std::lock_guard lk(s_->mut);
  if (s_->fd < 0) {
    // everOpened is set only after a successful open, so a failed first attempt still leaves the
    // next one to empty the file.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (s_->everOpened ? O_APPEND : O_TRUNC);
    int fd = ::open(s_->name.c_str(), flags, 0644);
    if (fd < 0) return base::SysError("open " + s_->name, errno);
    s_->fd = fd;
    s_->opened = s_->clock.Now();
    s_->everOpened = true;
  }
  // With a delay of 5 s and a maximum of 60 s, a write 59 s after the open moves the close to 64
  // s; later ones leave it there.
  if (s_->clock.Since(s_->opened) < s_->maxOpenTime) s_->armLocked(s_->closeDelay, s_);
  while (!data.empty()) {
    ssize_t n = ::write(s_->fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Bytes accepted before the error stay in the file, so a failed Write may have written part of
    // data.
    if (n < 0) return base::SysError("write " + s_->name, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error autoclosedFile::Close() {
  std::lock_guard lk(s_->mut);
  s_->closeTimer.Stop();
  return s_->closeLocked();
}

std::unique_ptr<autoclosedFile> newAutoclosedFile(std::string name, base::Duration closeDelay,
                                                  base::Duration maxOpenTime, base::Clock& clock) {
  return std::make_unique<autoclosedFile>(std::move(name), closeDelay, maxOpenTime, clock);
}

}  // namespace tw::tarnwick
