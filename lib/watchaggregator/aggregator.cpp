#include "watchaggregator/aggregator.h"

#include <array>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "watchaggregator/changetree.h"
#include "watchaggregator/debug.h"

namespace tw::watchaggregator {

base::Duration notifyTimeout(int delayS) {
  if (delayS <= 9) return base::Seconds(6 * static_cast<int64_t>(delayS));
  if (delayS < 60) return base::Seconds(60);
  return base::Seconds(delayS);
}

base::Duration nextTimerDuration(base::Duration delay, base::Duration spent) {
  if (spent < delay / 10) return delay;
  if (spent + base::Milliseconds(1) > delay) return base::Milliseconds(1);
  return delay - spent;
}

namespace {

using settingsChan = base::Chan<FolderSettings>;
using durationChan = base::Chan<base::Duration>;

// Shared with the configuration, which may still commit through it after
// the aggregator is gone: it holds only the queue to the main thread and
// the context that ends every wait on it.
class folderCommitter final : public Committer {
 public:
  folderCommitter(std::string id, std::string description, std::shared_ptr<settingsChan> updates,
                  base::Context ctx)
      : id_(std::move(id)),
        updates_(std::move(updates)),
        ctx_(std::move(ctx)),
        description_(std::move(description)) {}

  std::string String() const override {
    std::lock_guard lk(mu_);
    return "aggregator/" + description_ + ":";
  }
  void setDescription(std::string d) {
    std::lock_guard lk(mu_);
    description_ = std::move(d);
  }

  base::Error VerifyConfiguration(const std::vector<FolderSettings>&) override { return {}; }

  bool CommitConfiguration(const std::vector<FolderSettings>& to) override {
    for (const FolderSettings& f : to) {
      if (f.ID != id_) continue;
      // Fails only once the aggregator stops; the change is moot then.
      (void)updates_->Send(f, ctx_);
      break;
    }
    return true;
  }

 private:
  const std::string id_;
  const std::shared_ptr<settingsChan> updates_;
  const base::Context ctx_;
  mutable std::mutex mu_;
  std::string description_;  // guarded by mu_
};

// The reporting task: hands the old changes to the runner, grouped by type,
// then the duration of the next timer back to the main thread. The time
// spent counts from start, when the timer's firing was handled.
void notify(std::map<std::string, aggregatedEvent> old, std::shared_ptr<ScanRequests> out,
            std::shared_ptr<durationChan> resetChan, base::Context ctx, base::Clock& clock,
            base::Time start, base::Duration delay, std::string name) {
  if (l().IsDebugging()) l().Debugf("{} Notifying about {} fs events", name, old.size());
  // In the order the runner gets them: non-remove, mixed, remove.
  std::array<std::vector<std::string>, 3> lists;
  for (auto& [path, ev] : old) {
    switch (ev.evType) {
      case fs::EventType::NonRemove:
        lists[0].push_back(path);
        break;
      case fs::EventType::Mixed:
        lists[1].push_back(path);
        break;
      case fs::EventType::Remove:
        lists[2].push_back(path);
        break;
    }
  }
  for (auto& list : lists) {
    if (list.empty()) continue;
    if (out->Send(std::move(list), ctx)) return;
  }
  (void)resetChan->Send(nextTimerDuration(delay, clock.Since(start)), ctx);
}

class aggregator final : public Aggregator {
 public:
  aggregator(std::shared_ptr<base::Chan<fs::Event>> in, std::shared_ptr<ScanRequests> out,
             const FolderSettings& folderCfg, const Services& services, const base::Context& parent)
      : in_(std::move(in)),
        out_(std::move(out)),
        clock_(services.clock),
        bus_(services.bus),
        config_(services.config),
        folderCfg_(folderCfg),
        notifyDelay_(base::Seconds(folderCfg.FSWatcherDelayS)),
        notifyTimeout_(notifyTimeout(folderCfg.FSWatcherDelayS)),
        tree_([this](const std::string& line) { l().Debugf("{} {}", String(), line); }) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    committer_ = std::make_shared<folderCommitter>(folderCfg.ID, folderCfg.Description,
                                                   folderCfgUpdate_, ctx_);
    main_ = std::jthread([this] { mainLoop(); });
  }

  ~aggregator() override {
    cancel_();
    if (main_.joinable()) main_.join();
  }

  aggregator(const aggregator&) = delete;
  aggregator& operator=(const aggregator&) = delete;

 private:
  void mainLoop();
  void newEvent(const fs::Event& ev);
  void onBusEvent(const events::Event& ev);
  void actOnTimer();
  void resetNotifyTimer(base::Duration d);
  void updateConfig(const FolderSettings& cfg);

  std::string String() const { return "aggregator/" + folderCfg_.Description + ":"; }
  template <typename... A>
  void debug(std::string_view text, const A&... values) const {
    if (!l().IsDebugging()) return;
    std::string line = String();
    line.append(" ").append(text);
    ((line.append(" ").append(fmt::format("{}", values))), ...);
    l().Debugf("{}", line);
  }

  // Set at construction.
  const std::shared_ptr<base::Chan<fs::Event>> in_;
  const std::shared_ptr<ScanRequests> out_;
  base::Clock& clock_;
  events::Logger& bus_;
  Config& config_;
  base::Context ctx_;
  std::function<void()> cancel_;
  const std::shared_ptr<settingsChan> folderCfgUpdate_ = std::make_shared<settingsChan>(0);
  const std::shared_ptr<durationChan> notifyTimerResetChan_ = std::make_shared<durationChan>(0);
  std::shared_ptr<folderCommitter> committer_;

  // Touched only by the main thread.
  FolderSettings folderCfg_;
  base::Duration notifyDelay_;
  base::Duration notifyTimeout_;
  base::Timer notifyTimer_;
  bool notifyTimerNeedsReset_ = false;  // the timer waits for the next recorded change
  changeTree tree_;
  // This folder's items the runner is changing, with the time each started.
  std::unordered_map<std::string, base::Time> inProgress_;
  base::Time lastSweep_;
  std::jthread reporter_;  // at most one reporting task

  std::jthread main_;  // last: starts once everything above is set
};

void aggregator::mainLoop() {
  notifyTimer_ = clock_.NewTimer(notifyDelay_);
  auto sub = bus_.Subscribe(events::kItemStarted | events::kItemFinished);
  config_.Subscribe(committer_);
  bool inOpen = true;
  for (;;) {
    fs::Event ev;
    bool evOk = false;
    events::Event busEv;
    bool busOk = false;
    base::Duration next;
    FolderSettings cfg;
    // Earlier cases win; watch events come last, so that a flood of them
    // never holds up the timer or the bus.
    const int hit =
        base::Select(ctx_.OnDone(), notifyTimer_.C().OnRecv(), notifyTimerResetChan_->OnRecv(&next),
                     sub->C().OnRecv(&busEv, &busOk), folderCfgUpdate_->OnRecv(&cfg),
                     inOpen ? in_->OnRecv(&ev, &evOk) : base::Case{});
    if (hit == 0) break;
    switch (hit) {
      case 1:
        actOnTimer();
        break;
      case 2:
        resetNotifyTimer(next);
        break;
      case 3:
        if (busOk) onBusEvent(busEv);
        break;
      case 4:
        updateConfig(cfg);
        break;
      case 5:
        if (evOk) {
          newEvent(ev);
        } else {
          inOpen = false;  // the watch is gone; wait for the context
        }
        break;
    }
  }
  config_.Unsubscribe(committer_);
  bus_.Unsubscribe(sub);
  debug("Stopped");
  notifyTimer_.Stop();
  if (reporter_.joinable()) reporter_.join();
}

void aggregator::newEvent(const fs::Event& ev) {
  if (tree_.WholeFolderPending()) {
    debug("Will scan entire folder anyway; dropping:", ev.name);
    return;
  }
  const base::Time now = clock_.Now();
  if (auto it = inProgress_.find(ev.name); it != inProgress_.end()) {
    if (now.Sub(it->second) <= kItemInProgressLifetime) {
      debug("Skipping path we modified:", ev.name);
      return;
    }
    inProgress_.erase(it);
  }
  if (tree_.Record(ev.name, ev.type, now) && notifyTimerNeedsReset_) resetNotifyTimer(notifyDelay_);
}

void aggregator::onBusEvent(const events::Event& ev) {
  if (!ev.Data || !ev.Data->is_object()) return;
  const nlohmann::json& data = *ev.Data;
  // A missing key reads as the empty text; a value of another kind is not
  // an item of ours.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = data.find(key);
    if (it == data.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto folder = text("folder");
  const auto item = text("item");
  // Items of other folders are theirs: a pull there must not hide an edit
  // of the same path here.
  if (!folder || !item || *folder != folderCfg_.ID) return;
  if (ev.Type == events::kItemFinished) {
    inProgress_.erase(*item);
    return;
  }
  if (ev.Type != events::kItemStarted) return;
  const base::Time now = clock_.Now();
  // Entries whose "ItemFinished" was lost go at most a lifetime later.
  if (now.Sub(lastSweep_) > kItemInProgressLifetime) {
    std::erase_if(inProgress_,
                  [&](const auto& e) { return now.Sub(e.second) > kItemInProgressLifetime; });
    lastSweep_ = now;
  }
  inProgress_[*item] = now;
}

void aggregator::actOnTimer() {
  if (tree_.Empty()) {
    debug("No tracked events, waiting for new event.");
    notifyTimerNeedsReset_ = true;
    return;
  }
  const base::Time now = clock_.Now();
  auto old = tree_.PopOld(now, notifyDelay_, notifyTimeout_);
  if (old.empty()) {
    debug("No old fs events");
    resetNotifyTimer(notifyDelay_);
    return;
  }
  // The timer stays stopped until the reporting task hands back the next
  // duration, so only one runs at a time; the previous one has ended.
  if (reporter_.joinable()) reporter_.join();
  reporter_ = std::jthread(notify, std::move(old), out_, notifyTimerResetChan_, ctx_,
                           std::ref(clock_), now, notifyDelay_, String());
}

void aggregator::resetNotifyTimer(base::Duration d) {
  debug("Resetting notifyTimer to", d.String());
  notifyTimerNeedsReset_ = false;
  notifyTimer_.Reset(d);
}

void aggregator::updateConfig(const FolderSettings& cfg) {
  // The timer keeps running: the new delay counts from its next reset.
  notifyDelay_ = base::Seconds(cfg.FSWatcherDelayS);
  notifyTimeout_ = notifyTimeout(cfg.FSWatcherDelayS);
  folderCfg_ = cfg;
  committer_->setDescription(cfg.Description);
}

}  // namespace

std::unique_ptr<Aggregator> Aggregate(std::shared_ptr<base::Chan<fs::Event>> in,
                                      std::shared_ptr<ScanRequests> out,
                                      const FolderSettings& folderCfg, const Services& services,
                                      const base::Context& ctx) {
  return std::make_unique<aggregator>(std::move(in), std::move(out), folderCfg, services, ctx);
}

}  // namespace tw::watchaggregator
