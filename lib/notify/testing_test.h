// Test helpers: a temporary directory (its canonical path) removed with
// everything in it at the end of the test; the inotify calls with a chosen
// failure; waits for events and conditions with a generous bound; the
// kernel's view of an inotify descriptor's watches.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "notify/watcher_inotify.h"

namespace tw::notify {

// How long a test waits for something that must happen.
inline constexpr base::Duration kPatience = base::Seconds(10);

class TestDir {
 public:
  TestDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "notify-test.XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    char* real = ::realpath(tmpl.c_str(), nullptr);
    path_ = real ? real : tmpl;
    ::free(real);
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }

  void mkdir(const std::string& rel) const { EXPECT_EQ(::mkdir(at(rel).c_str(), 0755), 0) << rel; }
  void write(const std::string& rel, const std::string& data = "x") const {
    int fd = ::open(at(rel).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << rel;
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  void symlink(const std::string& target, const std::string& rel) const {
    EXPECT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0) << rel;
  }

 private:
  std::string path_;
};

// Real calls, with a chosen failure injected.
class failingKernel : public inotifyKernel {
 public:
  int initErrno = 0;
  int addErrno = 0;
  int calls = 0;
  base::Result<int> Init1(int flags) override {
    calls++;
    if (initErrno != 0) return base::Fail(base::ErrnoError(initErrno));
    return systemKernel().Init1(flags);
  }
  base::Result<int> AddWatch(int fd, const std::string& path, uint32_t mask) override {
    calls++;
    if (addErrno != 0) return base::Fail(base::ErrnoError(addErrno));
    return systemKernel().AddWatch(fd, path, mask);
  }
  base::Error RmWatch(int fd, int wd) override {
    calls++;
    return systemKernel().RmWatch(fd, wd);
  }
};

// One event on c for each of preds, in any order, waiting kPatience at
// most; in the order of preds. The two events of a rename can be read in
// two batches, and batches may reach the queue in either order.
inline std::optional<std::vector<EventInfo>> waitForAll(
    base::Chan<EventInfo>& c, const std::vector<std::function<bool(const EventInfo&)>>& preds) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kPatience, base::RealClock());
  std::vector<std::optional<EventInfo>> found(preds.size());
  size_t left = preds.size();
  while (left > 0) {
    auto ev = c.Recv(ctx);
    if (!ev) break;
    for (size_t i = 0; i < preds.size(); i++) {
      if (found[i] || !preds[i](*ev)) continue;
      found[i] = *ev;
      left--;
      break;
    }
  }
  cancel();
  if (left > 0) return std::nullopt;
  std::vector<EventInfo> out;
  for (auto& f : found) out.push_back(std::move(*f));
  return out;
}

// The first event on c that pred accepts, waiting kPatience at most.
inline std::optional<EventInfo> waitFor(base::Chan<EventInfo>& c,
                                        const std::function<bool(const EventInfo&)>& pred) {
  auto found = waitForAll(c, {pred});
  if (!found) return std::nullopt;
  return std::move(found->front());
}

inline std::function<bool(const EventInfo&)> is(Event e, const std::string& path) {
  return [=](const EventInfo& ev) { return ev.Event() == e && ev.Path() == path; };
}

// True once cond holds, checking for kPatience at most.
inline bool eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The kernel masks of the inotify descriptor's watches, from /proc.
inline std::vector<uint32_t> kernelMasks(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::vector<uint32_t> masks;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("inotify wd:")) continue;
    auto at = line.find(" mask:");
    masks.push_back(static_cast<uint32_t>(std::stoul(line.substr(at + 6), nullptr, 16)));
  }
  return masks;
}

}  // namespace tw::notify
