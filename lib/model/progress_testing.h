// Test fakes around the progress emitter, for this component's tests and
// the model's: a puller state the test moves by hand, and a connection
// that records the download-progress messages it is given (and can hold
// them, like a connection whose writer never takes them). Header-only;
// tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "model/pullerstate.h"
#include "model/tempindexconnection.h"
#include "protocol/bep.h"
#include "protocol/deviceid.h"

namespace tw::model::progresstest {

// A file record of n blocks at a version of one counter.
inline protocol::FileInfo fileOfBlocks(std::string name, size_t n, uint64_t version = 1,
                                       protocol::FileInfoType type = protocol::FileInfoTypeFile) {
  protocol::FileInfo f;
  f.Name = std::move(name);
  f.Type = type;
  f.Blocks.resize(n);
  for (size_t i = 0; i < n; i++) f.Blocks[i].Offset = static_cast<int64_t>(i) * 131072;
  f.Size = static_cast<int64_t>(n) * 131072;
  f.Version.Counters.push_back({protocol::ShortID{1}, version});
  return f;
}

// Like the runners' state, it starts with both progress times at its
// creation time.
class fakePullerState final : public PullerState {
 public:
  fakePullerState(std::string folder, protocol::FileInfo file, base::Time created)
      : folder_(std::move(folder)),
        file_(std::move(file)),
        created_(created),
        availableUpdated_(created),
        updated_(created) {}

  const std::string& Folder() const override { return folder_; }
  const protocol::FileInfo& File() const override { return file_; }
  base::Time Created() const override { return created_; }

  std::vector<int32_t> Available() const override {
    std::lock_guard g(mu_);
    return available_;
  }
  base::Time AvailableUpdated() const override {
    std::lock_guard g(mu_);
    return availableUpdated_;
  }
  pullerProgress Progress() const override {
    std::lock_guard g(mu_);
    return progress_;
  }
  base::Time Updated() const override {
    std::lock_guard g(mu_);
    return updated_;
  }

  // Blocks arrived in the temporary file at `now`.
  void AddAvailable(const std::vector<int32_t>& indexes, base::Time now) {
    std::lock_guard g(mu_);
    available_.insert(available_.end(), indexes.begin(), indexes.end());
    progress_.BytesDone += static_cast<int64_t>(indexes.size()) * 131072;
    availableUpdated_ = now;
    updated_ = now;
  }
  // Progress without a new block (a copy counted, a fetch started).
  void SetProgress(pullerProgress p, base::Time now) {
    std::lock_guard g(mu_);
    progress_ = p;
    updated_ = now;
  }

 private:
  const std::string folder_;
  const protocol::FileInfo file_;
  const base::Time created_;
  mutable std::mutex mu_;
  std::vector<int32_t> available_;
  base::Time availableUpdated_;
  base::Time updated_;
  pullerProgress progress_;
};

// The compact text of one update: "APPEND a v1 [0 1]", "FORGET a v1". The
// version is written as the value of its first counter.
inline std::string describe(const protocol::FileDownloadProgressUpdate& u) {
  std::string s = u.UpdateType == protocol::UpdateTypeAppend   ? "APPEND "
                  : u.UpdateType == protocol::UpdateTypeForget ? "FORGET "
                                                               : "UNKNOWN ";
  s += u.Name + " v";
  s += u.Version.Counters.empty() ? "0" : std::to_string(u.Version.Counters[0].Value);
  if (u.UpdateType == protocol::UpdateTypeAppend) {
    s += " [";
    for (size_t i = 0; i < u.BlockIndexes.size(); i++) {
      if (i > 0) s += ' ';
      s += std::to_string(u.BlockIndexes[i]);
    }
    s += ']';
  }
  return s;
}

class recordingConnection final : public TempIndexConnection {
 public:
  explicit recordingConnection(protocol::DeviceID id) : id_(id) {}

  protocol::DeviceID ID() const override {
    idCalls_++;
    return id_;
  }
  // How often ID was asked: once per subscription entry and tick.
  int IDCalls() const { return idCalls_; }

  void DownloadProgress(const std::string& folder,
                        std::vector<protocol::FileDownloadProgressUpdate> updates) override {
    std::unique_lock lk(mu_);
    entered_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !holding_; });
    for (const auto& u : updates) lines_.push_back(folder + ": " + describe(u));
    messages_++;
    cv_.notify_all();
  }

  // While held, DownloadProgress does not return.
  void Hold() {
    std::lock_guard g(mu_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard g(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  // Waits (in real time) until n calls have begun.
  bool WaitEntered(int n, base::Duration limit = base::Seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::nanoseconds(limit.Nanoseconds()),
                        [&] { return entered_ >= n; });
  }
  // Waits (in real time) until n messages were taken.
  bool WaitMessages(int n, base::Duration limit = base::Seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::nanoseconds(limit.Nanoseconds()),
                        [&] { return messages_ >= n; });
  }
  int Messages() {
    std::lock_guard g(mu_);
    return messages_;
  }
  // The updates received since the last call, one line each.
  std::vector<std::string> Take() {
    std::lock_guard g(mu_);
    return std::exchange(lines_, {});
  }

 private:
  const protocol::DeviceID id_;
  mutable std::atomic<int> idCalls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  int entered_ = 0;
  int messages_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace tw::model::progresstest
