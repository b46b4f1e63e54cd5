// Tests only: byte streams in memory, a log watcher, and a recording fake of
// the receiver a connection calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "logger/logger.h"
#include "protocol/protocol.h"

namespace tw::protocol::testing {

// Waits in real time, at most 10 s, for a condition another thread brings
// about; false on time-out so a broken test fails instead of hanging.
template <typename Pred>
bool waitUntil(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, std::chrono::seconds(10), pred);
}

// Reads from a byte string; counts what was consumed; ends with ErrEOF.
class BytesReader final : public base::Reader {
 public:
  explicit BytesReader(std::vector<uint8_t> b) : b_(std::move(b)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= b_.size()) return base::Fail(base::ErrEOF);
    size_t n = std::min(buf.size(), b_.size() - pos_);
    std::copy_n(b_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  size_t Consumed() const { return pos_; }

 private:
  std::vector<uint8_t> b_;
  size_t pos_ = 0;
};

// Keeps every write apart; fails every write once told to.
class CapturingWriter final : public base::Writer {
 public:
  base::Error Write(std::span<const uint8_t> buf) override {
    if (fail) return fail;
    writes.emplace_back(buf.begin(), buf.end());
    return {};
  }
  std::vector<uint8_t> All() const {
    std::vector<uint8_t> out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  std::vector<std::vector<uint8_t>> writes;
  base::Error fail;
};

// Captures the process log with the "protocol" facility switched on.
class LogWatcher {
 public:
  LogWatcher() {
    logger::DefaultLogger().SetOutput([this](std::string_view line) {
      {
        std::lock_guard lk(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    });
    logger::DefaultLogger().SetDebug("protocol", true);
  }
  // Outlive every thread that may still log into it.
  ~LogWatcher() {
    logger::DefaultLogger().SetDebug("protocol", false);
    logger::DefaultLogger().SetOutput(
        [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); });
    // A line being written holds the logger's lock while it calls the old
    // output; taking that lock waits for it to finish.
    (void)logger::DefaultLogger().ShouldDebug("protocol");
  }
  LogWatcher(const LogWatcher&) = delete;
  LogWatcher& operator=(const LogWatcher&) = delete;

  size_t Count(std::string_view part) {
    std::lock_guard lk(mu_);
    return countLocked(part);
  }
  // Waits until at least n lines contain part.
  bool WaitFor(std::string_view part, size_t n = 1) {
    return waitUntil(mu_, cv_, [&] { return countLocked(part) >= n; });
  }

 private:
  size_t countLocked(std::string_view part) {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Records every call of a connection; serves requests through `serve`.
class RecordingModel final : public Model {
 public:
  struct IndexCall {
    std::string kind;  // "Index" or "IndexUpdate"
    DeviceID id;
    std::string folder;
    std::vector<FileInfo> files;
  };
  struct RequestCall {
    std::string folder, name;
    int64_t offset = 0;
    size_t size = 0;
  };

  // Fills the buffer by default with bytes derived from the offset.
  std::function<base::Error(const RequestCall&, std::span<uint8_t>)> serve =
      [](const RequestCall& c, std::span<uint8_t> buf) {
        for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(c.offset + i);
        return base::Error();
      };

  void Closed(Connection& conn, const base::Error& err) override {
    record([&] {
      closedCount++;
      closedErr = err;
      closedID = conn.ID();
      closedOn = std::this_thread::get_id();
    });
  }
  void ClusterConfig(const DeviceID&, protocol::ClusterConfig config) override {
    record([&] { clusterConfigs.push_back(std::move(config)); });
  }
  void DownloadProgress(const DeviceID&, const std::string& folder,
                        std::vector<FileDownloadProgressUpdate> updates) override {
    record([&] { progress.push_back(protocol::DownloadProgress{folder, std::move(updates)}); });
  }
  void Index(const DeviceID& id, const std::string& folder, std::vector<FileInfo> files) override {
    record([&] { indexes.push_back({"Index", id, folder, std::move(files)}); });
  }
  void IndexUpdate(const DeviceID& id, const std::string& folder,
                   std::vector<FileInfo> files) override {
    record([&] { indexes.push_back({"IndexUpdate", id, folder, std::move(files)}); });
  }
  base::Error Request(const DeviceID&, const std::string& folder, const std::string& name,
                      int64_t offset, std::span<const uint8_t>, uint32_t, bool,
                      std::span<uint8_t> buf) override {
    RequestCall c{folder, name, offset, buf.size()};
    record([&] { requests.push_back(c); });
    return serve(c, buf);
  }

  // Waits until pred (run under the lock) holds.
  bool WaitFor(const std::function<bool(RecordingModel&)>& pred) {
    return waitUntil(mu_, cv_, [&] { return pred(*this); });
  }
  template <typename F>
  auto Locked(F f) {
    std::lock_guard lk(mu_);
    return f(*this);
  }

  // Guarded by the lock; read through Locked or WaitFor.
  int closedCount = 0;
  base::Error closedErr;
  DeviceID closedID;
  std::thread::id closedOn;
  std::vector<protocol::ClusterConfig> clusterConfigs;
  std::vector<protocol::DownloadProgress> progress;
  std::vector<IndexCall> indexes;
  std::vector<RequestCall> requests;

 private:
  template <typename F>
  void record(F f) {
    {
      std::lock_guard lk(mu_);
      f();
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace tw::protocol::testing
