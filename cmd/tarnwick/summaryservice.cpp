/*
 * Turns folder events into summary events by way of two loops that share the set of changed
 * folders. The listener adds a folder for each update and, when a device connects, the folders
 * shared with it; the calculator empties the set at timed passes and posts the results, provided
 * the GUI asked for events lately. A folder that has just gone from syncing to idle skips the poll
 * check and is offered to the calculator directly. Stop raises one signal that both loops watch
 * and waits until neither is inside the object.
 */
#include "summaryservice.h"

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <nlohmann/json.hpp>

#include "gui.h"
#include "logging.h"

namespace tw::tarnwick {

namespace {}  // namespace

struct folderSummaryService::loops {
  base::Chan<base::Unit> stop;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;  // guarded by mu
};

namespace {

// A plain operation as a service. Once the owner's stop was raised it
// waits for its context instead of returning, so the supervisor never
// starts it again.
class serviceFunc final : public base::Service {
 public:
  using loops = folderSummaryService::loops;
  serviceFunc(std::string name, std::shared_ptr<loops> l,
              std::function<void(const base::Context&)> fn)
      : name_(std::move(name)), loops_(std::move(l)), fn_(std::move(fn)) {}
  base::Error Serve(const base::Context& ctx) override {
    {
      std::lock_guard lk(loops_->mu);
      loops_->inside++;
    }
    fn_(ctx);
    {
      std::lock_guard lk(loops_->mu);
      loops_->inside--;
    }
    // From here on just members of this wrapper are used: once the count is zero, Stop may return
    // and the owner be destroyed.
    loops_->cv.notify_all();
    if (loops_->stop.Closed()) base::Select(ctx.OnDone());
    return {};
  }
  std::string String() const override { return name_; }

 private:
  const std::string name_;
  const std::shared_ptr<loops> loops_;
  const std::function<void(const base::Context&)> fn_;
};

// Gives an empty text for data that is no object, a key that is missing or a value that is no
// string, so callers need no checks of their own.
std::string textOf(const nlohmann::json& data, const char* key) {
  if (!data.is_object()) return {};
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// stop_ refers into *loops_, so loops_ has to be declared, and thus initialised, first.
folderSummaryService::folderSummaryService(config::Wrapper& cfg, model::modelIntf& model,
                                           protocol::DeviceID own, events::Logger& bus,
                                           base::Clock& clock)
    : cfg_(cfg),
      model_(model),
      own_(own),
      bus_(bus),
      clock_(clock),
      loops_(std::make_shared<loops>()),
      stop_(loops_->stop),
      sup_(base::SupervisorSpec{.name = "folderSummaryService", .log = [](std::string_view line) {
                                  mainLogger().Debugln(std::string(line));
                                }}) {
  sup_.Add(std::make_shared<serviceFunc>(
      "listenForUpdates", loops_, [this](const base::Context& ctx) { listenForUpdates(ctx); }));
  sup_.Add(std::make_shared<serviceFunc>(
      "calculateSummaries", loops_, [this](const base::Context& ctx) { calculateSummaries(ctx); }));
}

folderSummaryService::~folderSummaryService() { Stop(); }

base::Error folderSummaryService::Serve(const base::Context& ctx) { return sup_.Serve(ctx); }

void folderSummaryService::ServeBackground() {
  std::lock_guard lk(threadMu_);
  if (!background_.joinable()) background_ = std::thread([this] { (void)sup_.Serve({}); });
}

void folderSummaryService::Stop() {
  // Closed before the supervisor stops, so a loop that returns finds the signal raised and is not
  // started again.
  stop_.Close();
  sup_.Stop();
  // The supervisor's Serve returns once both loops ended, or after its
  // stop time-out; a loop it left behind (in a slow model call) is waited
  // for here, as it still uses this object.
  {
    std::lock_guard lk(threadMu_);
    if (background_.joinable()) background_.join();
  }
  std::unique_lock lk(loops_->mu);
  loops_->cv.wait(lk, [&] { return loops_->inside == 0; });
}

std::string folderSummaryService::String() const {
  return fmt::format("folderSummaryService@{}", static_cast<const void*>(this));
}

void folderSummaryService::gotEventRequest() {
  std::lock_guard lk(lastEventReqMut_);
  lastEventReq_ = clock_.Now();
}

void folderSummaryService::listenForUpdates(const base::Context& ctx) {
  auto sub = bus_.Subscribe(events::EventType(kSummaryEventMask));
  while (true) {
    events::Event ev;
    bool ok = true;
    // Index 0 is an event; a stop, an ended context or a closed subscription ends the loop.
    if (base::Select(sub->C().OnRecv(&ev, &ok), stop_.OnRecv(), ctx.OnDone()) != 0 || !ok) break;
    static const nlohmann::json kNone;
    const nlohmann::json& data = ev.Data ? *ev.Data : kNone;
    if (ev.Type == events::kDeviceConnected) {
      auto id = protocol::DeviceIDFromString(textOf(data, "id"));
      if (!id) continue;
      const auto folders = cfg_.Folders();
      std::lock_guard lk(foldersMut_);
      for (const auto& [fid, f] : *folders) {
        if (!f.Devices) continue;
        for (const auto& d : *f.Devices) {
          if (d.DeviceID == *id) {
            folders_.insert(fid);
            break;
          }
        }
      }
    } else if (ev.Type == events::kStateChanged) {
      if (textOf(data, "from") != "syncing" || textOf(data, "to") != "idle") continue;
      const std::string folder = textOf(data, "folder");
      // The listener never waits for the calculator: a busy calculator
      // leaves the folder to the next pass.
      if (immediate_.TrySend(folder)) {
        // The calculator has the folder now, so an earlier entry is dropped to spare a second
        // summary at the next pass.
        std::lock_guard lk(foldersMut_);
        folders_.erase(folder);
      }
    } else if (std::string folder = textOf(data, "folder"); !folder.empty()) {
      std::lock_guard lk(foldersMut_);
      folders_.insert(std::move(folder));
    }
  }
  bus_.Unsubscribe(sub);
}

void folderSummaryService::calculateSummaries(const base::Context& ctx) {
  base::Timer timer = clock_.NewTimer(kSummaryMinWait);
  // A timer that is always due must not hide the stop.
  while (!stop_.Closed() && !ctx.Done()) {
    std::string folder;
    switch (base::Select(timer.C().OnRecv(), immediate_.OnRecv(&folder), stop_.OnRecv(),
                         ctx.OnDone())) {
      case 0: {
        const base::Time start = clock_.Now();
        // The list is a copy, so foldersMut_ is free while the model is asked, and the listener
        // can go on collecting.
        for (const auto& f : foldersToHandle()) sendSummary(f);
        // The wait is counted from the end of the pass: one that took 1 s is followed by 1 * 2 + 2
        // = 4 s, an empty one by 2 s, so timed passes fill less than a third of the time.
        timer.Reset(clock_.Since(start) * 2 + kSummaryMinWait);
        break;
      }
      case 1:
        sendSummary(folder);
        break;
      default:
        return;
    }
  }
}

std::vector<std::string> folderSummaryService::foldersToHandle() {
  {
    std::lock_guard lk(lastEventReqMut_);
    // A poll exactly 60 s ago still counts. Returning here leaves folders_ as it is, so what
    // gathers meanwhile is sent at the first pass after the next poll.
    if (lastEventReq_.IsZero() || clock_.Since(lastEventReq_) > kSummaryPollWindow) return {};
  }
  std::lock_guard lk(foldersMut_);
  std::vector<std::string> out(folders_.begin(), folders_.end());
  folders_.clear();
  return out;
}

void folderSummaryService::sendSummary(const std::string& folder) {
  auto sum = folderSummary(model_, folder);
  // The folder has already left the set, so after a failure it is tried again only when a new
  // event brings it back.
  if (!sum) return;
  bus_.Log(events::kFolderSummary, nlohmann::json{{"folder", folder}, {"summary", *sum}});
  const auto folders = cfg_.Folders();
  auto it = folders->find(folder);
  // The configuration is read anew: a folder removed since it was collected gets no completions.
  if (it == folders->end() || !it->second.Devices) return;
  for (const auto& d : *it->second.Devices) {
    if (d.DeviceID == own_ || !model_.Connection(d.DeviceID)) continue;
    const auto c = model_.Completion(d.DeviceID, folder);
    bus_.Log(events::kFolderCompletion, nlohmann::json{{"completion", c.CompletionPct},
                                                       {"needBytes", c.NeedBytes},
                                                       {"needItems", c.NeedItems},
                                                       {"globalBytes", c.GlobalBytes},
                                                       {"needDeletes", c.NeedDeletes},
                                                       {"folder", folder},
                                                       {"device", d.DeviceID.String()}});
  }
}

}  // namespace tw::tarnwick
