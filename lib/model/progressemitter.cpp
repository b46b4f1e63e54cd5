#include "model/progressemitter.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "base/format.h"
#include "model/debug.h"
#include "model/wirename.h"

namespace tw::model {

namespace {

// The first tick comes this soon after construction.
constexpr base::Duration kFirstTick = base::Milliseconds(1);

}  // namespace

ProgressEmitter::ProgressEmitter(base::Clock& clock, events::Logger& bus)
    : clock_(clock), bus_(bus) {
  auto [ctx, raise] = base::WithCancel(base::Background());
  stopped_ = ctx;
  raiseStop_ = std::move(raise);
  timer_ = clock_.NewTimer(kFirstTick);
}

ProgressEmitter::~ProgressEmitter() {
  {
    sync::LockGuard g(mut_);
    if (serving_) base::Bug("progress emitter destroyed while serving");
  }
  raiseStop_();
  pool_.Stop();
}

// ---- Service ----

base::Error ProgressEmitter::Serve(const base::Context& ctx) {
  base::Chan<base::Time>* ticks = nullptr;
  {
    sync::LockGuard g(mut_);
    if (serving_) base::Bug("progress emitter served twice at once");
    serving_ = true;
    ticks = &timer_.C();
  }
  base::Time lastUpdate;  // the newest progress time published
  size_t lastCount = 0;   // the registry's size when last published
  for (;;) {
    int hit = base::Select(ctx.OnDone(), stopped_.OnDone(), ticks->OnRecv());
    if (hit != 2) {
      l().Debugln("progress emitter: stopping");
      break;
    }
    tick(lastUpdate, lastCount);
  }
  sync::LockGuard g(mut_);
  serving_ = false;
  cv_.notify_all();
  return {};
}

void ProgressEmitter::Stop() {
  raiseStop_();
  std::unique_lock lk(mut_);
  cv_.wait(lk, [&] { return !serving_; });
}

std::string ProgressEmitter::String() const {
  return fmt::format("ProgressEmitter@{}", fmt::ptr(this));
}

// ---- Committer ----

base::Error ProgressEmitter::VerifyConfiguration(const config::Configuration&,
                                                 const config::Configuration&) {
  return {};
}

bool ProgressEmitter::CommitConfiguration(const config::Configuration&,
                                          const config::Configuration& to) {
  sync::LockGuard g(mut_);
  interval_ = std::max(base::Seconds(to.Options.ProgressUpdateIntervalS), base::Seconds(1));
  minBlocks_ = to.Options.TempIndexMinBlocks;
  l().Debugln("progress emitter: updated interval", interval_);
  return true;
}

// ---- Registry ----

void ProgressEmitter::Register(std::shared_ptr<PullerState> state) {
  const std::string& folder = state->Folder();
  const std::string& name = state->File().Name;
  std::string logName = l().IsDebugging() ? folderWireName(folder) : std::string();
  sync::LockGuard g(mut_);
  l().Debugln("progress emitter: registering", logName, name);
  if (registered_ == 0) timer_.Reset(interval_);
  auto& slot = registry_[folder][name];
  if (!slot) registered_++;
  slot = std::move(state);
}

void ProgressEmitter::Deregister(const PullerState& state) {
  const std::string& folder = state.Folder();
  const std::string& name = state.File().Name;
  std::string logName = l().IsDebugging() ? folderWireName(folder) : std::string();
  sync::LockGuard g(mut_);
  l().Debugln("progress emitter: deregistering", logName, name);
  auto it = registry_.find(folder);
  if (it == registry_.end() || it->second.erase(name) == 0) return;
  registered_--;
  if (it->second.empty()) registry_.erase(it);
}

int64_t ProgressEmitter::BytesCompleted(const std::string& folder) {
  std::string logName = l().IsDebugging() ? folderWireName(folder) : std::string();
  sync::LockGuard g(mut_);
  int64_t bytes = 0;
  if (auto it = registry_.find(folder); it != registry_.end()) {
    for (const auto& [name, state] : it->second) bytes += state->Progress().BytesDone;
  }
  l().Debugf("progress emitter: bytes completed for {}: {}", logName, bytes);
  return bytes;
}

// ---- Subscriptions ----

void ProgressEmitter::temporaryIndexSubscribe(std::shared_ptr<TempIndexConnection> conn,
                                              const std::vector<std::string>& folders) {
  // Parsing a secret is not cheap: done before taking the lock.
  std::vector<std::string> wireNames;
  wireNames.reserve(folders.size());
  for (const auto& f : folders) wireNames.push_back(folderWireName(f));
  sync::LockGuard g(mut_);
  for (size_t i = 0; i < folders.size(); i++) {
    subscription& sub = connections_[folders[i]];
    sub.wireName = wireNames[i];
    // A peer sends a cluster configuration as often as it likes; each would
    // add the connection again and grow the list without bound.
    if (std::find(sub.conns.begin(), sub.conns.end(), conn) == sub.conns.end()) {
      sub.conns.push_back(conn);
    }
  }
}

void ProgressEmitter::temporaryIndexUnsubscribe(const TempIndexConnection& conn) {
  const protocol::DeviceID device = conn.ID();
  sync::LockGuard g(mut_);
  bool deviceLeft = false;
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto& conns = it->second.conns;
    std::erase_if(conns, [&](const auto& c) { return c.get() == &conn; });
    for (const auto& c : conns) deviceLeft = deviceLeft || c->ID() == device;
    it = conns.empty() ? connections_.erase(it) : std::next(it);
  }
  // A device that reconnects starts with an empty download state on the
  // other side: it must be told everything again, not only what is new.
  if (!deviceLeft) sentDownloadStates_.erase(device);
  // The send task that owns the outbox drops it once it finds it empty.
  if (auto it = outboxes_.find(&conn); it != outboxes_.end()) it->second.folders.clear();
}

// ---- The tick ----

void ProgressEmitter::tick(base::Time& lastUpdate, size_t& lastCount) {
  std::optional<nlohmann::json> event;
  std::vector<const TempIndexConnection*> sends;
  {
    sync::LockGuard g(mut_);
    const size_t n = registered_;
    l().Debugln("progress emitter: timer - looking after", n);
    base::Time newest = lastUpdate;
    for (const auto& [folder, files] : registry_) {
      for (const auto& [name, state] : files) {
        base::Time t = state->Updated();
        if (t.After(newest)) newest = t;
      }
    }
    if (newest.Equal(lastUpdate) && n == lastCount) {
      l().Debugln("progress emitter: nothing new");
    } else {
      lastUpdate = newest;
      event = downloadProgressEventLocked();
      if (!connections_.empty()) sends = sendDownloadProgressMessagesLocked();
      lastCount = n;
    }
    if (n != 0) timer_.Reset(interval_);
  }

  // Posting may wait on slow subscribers; it happens outside the lock.
  if (event) {
    if (l().IsDebugging()) {
      // Keyed by wire name: a secret folder's ID is its secret.
      nlohmann::json logged = nlohmann::json::object();
      for (const auto& [folder, files] : event->items()) logged[folderWireName(folder)] = files;
      l().Debugf("progress emitter: emitting {}", logged.dump());
    }
    bus_.Log(events::kDownloadProgress, std::move(*event));
  }
  startSends(sends);

  sync::LockGuard g(mut_);
  ticks_++;
  cv_.notify_all();
}

nlohmann::json ProgressEmitter::downloadProgressEventLocked() {
  nlohmann::json data = nlohmann::json::object();
  for (const auto& [folder, files] : registry_) {
    nlohmann::json& entry = data[folder];
    for (const auto& [name, state] : files) entry[name] = state->Progress();
  }
  return data;
}

std::vector<const PullerState*> ProgressEmitter::announceableLocked(const std::string& folder) {
  std::vector<const PullerState*> out;
  auto it = registry_.find(folder);
  if (it == registry_.end()) return out;
  for (const auto& [name, state] : it->second) {
    const protocol::FileInfo& f = state->File();
    if (f.IsSymlink() || f.IsDirectory()) continue;
    if (static_cast<int64_t>(f.Blocks.size()) <= minBlocks_) continue;
    out.push_back(state.get());
  }
  return out;
}

std::vector<const TempIndexConnection*> ProgressEmitter::sendDownloadProgressMessagesLocked() {
  std::vector<const TempIndexConnection*> sends;
  // Every device with a subscribed connection, and the folders it follows.
  std::unordered_map<protocol::DeviceID, std::set<std::string>> noted;
  for (const auto& [folder, sub] : connections_) {
    for (const auto& conn : sub.conns) {
      const protocol::DeviceID device = conn->ID();
      noted[device].insert(folder);
      // The updates are made by the send task (nextMessageLocked), so a
      // folder still waiting from an earlier tick is not queued again.
      auto [it, made] = outboxes_.try_emplace(conn.get());
      outbox& box = it->second;
      if (std::find(box.folders.begin(), box.folders.end(), folder) == box.folders.end()) {
        box.folders.push_back(folder);
      }
      if (made) {
        // A new outbox needs a send task; an existing one has its owner.
        box.conn = conn;
        box.device = device;
        sends.push_back(conn.get());
      }
    }
  }

  std::erase_if(sentDownloadStates_, [&](const auto& e) { return !noted.contains(e.first); });
  // Folders a device no longer follows are forgotten without telling it.
  for (const auto& [device, folders] : noted) {
    sentDownloadState& st = sentDownloadStates_[device];
    for (const auto& folder : st.folders()) {
      if (!folders.contains(folder)) (void)st.cleanup(folder);
    }
  }
  return sends;
}

// ---- Sending ----

void ProgressEmitter::startSends(const std::vector<const TempIndexConnection*>& conns) {
  for (const TempIndexConnection* conn : conns) {
    // Two attempts: a full queue that drains before the fallback below
    // has room for the second.
    for (int attempt = 0; attempt < 2; attempt++) {
      {
        sync::LockGuard g(mut_);
        sendTasks_++;
      }
      if (pool_.TrySubmit([this, conn] { drain(conn); })) break;
      sync::LockGuard g(mut_);
      sendTasks_--;
      // Every thread is busy and the queue is full: a send task takes this
      // connection over once it has no more of its own. It checks under the
      // lock before it ends, so with one left, none is missed.
      if (sendTasks_ > 0) {
        starved_.push_back(conn);
        break;
      }
    }
  }
}

void ProgressEmitter::drain(const TempIndexConnection* key) {
  for (;;) {
    std::shared_ptr<TempIndexConnection> conn;
    protocol::DownloadProgress msg;
    {
      sync::LockGuard g(mut_);
      // The outbox stays while this task owns it.
      auto it = outboxes_.find(key);
      while (it != outboxes_.end() && !nextMessageLocked(it->second, msg)) {
        outboxes_.erase(it);
        it = outboxes_.end();
        if (starved_.empty()) break;
        key = starved_.front();
        starved_.pop_front();
        it = outboxes_.find(key);
      }
      if (it == outboxes_.end()) {
        sendTasks_--;
        if (outboxes_.empty()) cv_.notify_all();
        return;
      }
      conn = it->second.conn;
    }
    // Outside the lock: the hand-over can last as long as a large write.
    conn->DownloadProgress(msg.Folder, std::move(msg.Updates));
  }
}

bool ProgressEmitter::nextMessageLocked(outbox& box, protocol::DownloadProgress& msg) {
  while (!box.folders.empty()) {
    const std::string folder = std::move(box.folders.front());
    box.folders.pop_front();
    // A folder unsubscribed since the tick is not told about.
    auto sub = connections_.find(folder);
    if (sub == connections_.end()) continue;
    const auto& conns = sub->second.conns;
    if (std::find(conns.begin(), conns.end(), box.conn) == conns.end()) continue;
    DownloadUpdates updates =
        sentDownloadStates_[box.device].update(folder, announceableLocked(folder));
    if (updates.empty()) continue;
    msg = protocol::DownloadProgress{sub->second.wireName, std::move(updates)};
    return true;
  }
  return false;
}

// ---- Tests ----

uint64_t ProgressEmitter::ticksForTest() {
  sync::LockGuard g(mut_);
  return ticks_;
}

bool ProgressEmitter::waitTicksForTest(uint64_t n, base::Duration limit) {
  std::unique_lock lk(mut_);
  return cv_.wait_for(lk, std::chrono::nanoseconds(limit.Nanoseconds()),
                      [&] { return ticks_ >= n; });
}

bool ProgressEmitter::waitSendsIdleForTest(base::Duration limit) {
  std::unique_lock lk(mut_);
  return cv_.wait_for(lk, std::chrono::nanoseconds(limit.Nanoseconds()),
                      [&] { return outboxes_.empty(); });
}

// ---- Construction ----

std::shared_ptr<ProgressEmitter> NewProgressEmitter(config::Wrapper& cfg, base::Clock& clock,
                                                    events::Logger& bus) {
  auto pe = std::make_shared<ProgressEmitter>(clock, bus);
  (void)pe->CommitConfiguration(config::Configuration{}, cfg.RawCopy());
  cfg.Subscribe(pe);
  return pe;
}

}  // namespace tw::model
