// Test helpers for lib/versioner: a folder on disk with its filesystem,
// file times, listings, and a capture of the "versioner" debug lines.
// Included by tests only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "fs/filesystem.h"
#include "fs/forwarding.h"
#include "fs/testing.h"
#include "logger/logger.h"

namespace tw::versioner::testutil {

// A temporary folder and the basic filesystem rooted there.
class Folder {
 public:
  Folder() : fs_(fs::NewFilesystem(fs::FilesystemTypeBasic, dir_.path())) {}

  const fs::testutil::TempDir& dir() const { return dir_; }
  const std::shared_ptr<fs::Filesystem>& fs() const { return fs_; }
  std::string operator/(std::string_view rel) const { return dir_ / rel; }

  void Write(std::string_view rel, std::string_view content) const { dir_.Write(rel, content); }
  std::string Read(std::string_view rel) const { return dir_.Read(rel); }
  bool Exists(std::string_view rel) const { return dir_.Exists(rel); }
  // Sets a file's modification time.
  void SetModTime(std::string_view rel, const base::Time& t) const {
    ASSERT_FALSE(fs_->Chtimes(rel, t, t)) << rel;
  }
  base::Time ModTime(std::string_view rel) const {
    auto info = fs_->Lstat(rel);
    return info ? (*info)->ModTime() : base::Time();
  }
  // Every file (not directory) below rel, relative to rel, sorted.
  std::vector<std::string> Files(std::string_view rel) const {
    std::vector<std::string> out;
    std::error_code ec;
    std::filesystem::path root = dir_ / rel;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory(ec)) out.push_back(std::filesystem::relative(it->path(), root));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  fs::testutil::TempDir dir_;
  std::shared_ptr<fs::Filesystem> fs_;
};

// Says when a walk (the heart of a cleaning pass) has finished.
class WalkSignal : public fs::ForwardingFilesystem {
 public:
  using ForwardingFilesystem::ForwardingFilesystem;
  base::Error Walk(std::string_view root, const fs::WalkFunc& fn) override {
    auto err = next().Walk(root, fn);
    (void)walks.TrySend(base::Unit{});
    return err;
  }
  // Waits (in real time, bounded) for the next walk to end.
  bool Wait() {
    auto [ctx, cancel] = base::WithTimeout({}, base::Seconds(10), base::RealClock());
    bool ok = walks.Recv(ctx).has_value();
    cancel();
    return ok;
  }
  base::Chan<base::Unit> walks{16};
};

// Captures the default logger's lines with the "versioner" facility on.
class LogCapture {
 public:
  LogCapture() {
    const auto& root = logger::DefaultLogger();
    root.SetOutput([this](std::string_view s) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(s);
    });
    root.SetDebug("versioner", true);
    root.SetFlags(0);
  }
  ~LogCapture() {
    const auto& root = logger::DefaultLogger();
    root.SetDebug("versioner", false);
    // Back to standard output; a null output would fail the next line.
    root.SetOutput([](std::string_view s) { (void)!::write(1, s.data(), s.size()); });
    root.SetFlags(logger::kDefaultFlags);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The first line holding part, or "".
  std::string Find(std::string_view part) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return l;
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tw::versioner::testutil
