// The folder summary service: watches the event bus for changes to a
// folder's counts and, while the GUI polls events, posts a "FolderSummary"
// for each changed folder and a "FolderCompletion" for each connected
// device sharing it, so the GUI need not poll every folder. One per run of
// the REST API service loop; two loops (the event listener and the
// calculator) under a supervisor of its own. Safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/supervisor.h"
#include "config/wrapper.h"
#include "events/events.h"
#include "model/restview.h"
#include "protocol/deviceid.h"

namespace tw::tarnwick {

// The events the listener follows: "DeviceConnected", "LocalIndexUpdated",
// "RemoteIndexUpdated", "StateChanged" and "RemoteDownloadProgress".
inline constexpr uint32_t kSummaryEventMask = 0x44c08;
// How long after the GUI's last event poll summaries are still sent.
inline constexpr base::Duration kSummaryPollWindow = base::Seconds(60);
// The calculator's wait before its first pass, and the floor of later ones.
inline constexpr base::Duration kSummaryMinWait = base::Seconds(2);

class folderSummaryService final : public base::Service {
 public:
  // Everything borrowed must outlive the service. Starts nothing.
  folderSummaryService(config::Wrapper& cfg, model::modelIntf& model, protocol::DeviceID own,
                       events::Logger& bus, base::Clock& clock);
  ~folderSummaryService() override;
  folderSummaryService(const folderSummaryService&) = delete;
  folderSummaryService& operator=(const folderSummaryService&) = delete;

  // Runs both loops under the supervisor until ctx ends or Stop.
  base::Error Serve(const base::Context& ctx) override;
  // Serve on a thread of the service's own, which Stop waits for.
  void ServeBackground();
  // Ends both loops and returns once they ended; neither starts again.
  void Stop() override;
  std::string String() const override;

  // The GUI polled events now.
  void gotEventRequest();

  // The stop signal and the count of loops inside this object, shared
  // with the loops' services, which may outlive it when the supervisor
  // leaves one behind.
  struct loops;

 private:
  void listenForUpdates(const base::Context& ctx);
  void calculateSummaries(const base::Context& ctx);
  // The folders due at this pass: none while the GUI has not polled for a
  // while (they keep collecting), else all collected, taken out.
  std::vector<std::string> foldersToHandle();
  void sendSummary(const std::string& folder);

  config::Wrapper& cfg_;
  model::modelIntf& model_;
  const protocol::DeviceID own_;
  events::Logger& bus_;
  base::Clock& clock_;
  std::shared_ptr<loops> loops_;
  base::Chan<base::Unit>& stop_;
  base::Supervisor sup_;
  std::mutex threadMu_;
  std::thread background_;                // guarded by threadMu_
  base::Chan<std::string> immediate_{0};  // hand-over, offered without waiting

  std::mutex foldersMut_;
  std::set<std::string> folders_;  // guarded by foldersMut_
  std::mutex lastEventReqMut_;
  base::Time lastEventReq_;  // guarded by lastEventReqMut_; zero: never
};

}  // namespace tw::tarnwick
