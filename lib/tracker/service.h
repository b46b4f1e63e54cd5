// The tracker service of secret folders: one announce client per secret
// folder, and the configuration changes the tracker's replies call for
// (reported devices join the folder, unreported ones leave unless kept,
// devices the service added leave once no folder lists them). Saves the
// configuration at most every 3 seconds from Serve. Made once at start-up
// before the model; borrows the Wrapper and the store of added devices,
// which must outlive it. Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/supervisor.h"
#include "config/wrapper.h"
#include "fs/database.h"
#include "modelview/tracker.h"
#include "tlsutil/certificate.h"

namespace tw::tracker {

// The limit of one tracker exchange, connecting and reading included.
inline constexpr base::Duration kRequestTimeout = base::Seconds(20);
// The longest reply body read; a longer one fails the exchange.
inline constexpr int64_t kMaxReplyBytes = int64_t{1} << 20;
// The own device's constant announce figures.
inline constexpr uint16_t kAnnouncePort = 22330;

// The name given to a reported device that has none.
inline constexpr std::string_view kUnknownName = "Unknow Name";

struct ServiceOptions {
  base::Clock* clock = nullptr;  // RealClock() when null
  base::Duration requestTimeout = kRequestTimeout;
  // PEM roots the tracker's certificate is checked against; the process's
  // trust file or the system's roots when empty.
  std::string trustFile;
  // Where the devices the service added are remembered across restarts;
  // an in-memory store when null. Borrowed.
  fs::Database* added = nullptr;
  // Receives the plain error line of a refused announce; standard error
  // when empty.
  std::function<void(std::string_view)> errorLine;
};

class Service;

// The tracker service; servers are kept, unused (clients announce to the
// configured endpoint).
std::shared_ptr<Service> NewService(config::Wrapper& cfg, tlsutil::Certificate cert,
                                    const protocol::DeviceID& myID, std::string version,
                                    std::vector<std::string> servers, ServiceOptions opts = {});

// The text of the user agent of every tracker exchange.
std::string UserAgent(std::string_view version);

class Service : public modelview::TrackerService, public base::Service {
 public:
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // TrackerService
  void SetModel(modelview::TrackerModel* model) override;
  void AddTrackerFolder(const config::FolderConfiguration& folder) override;
  void RemoveTrackerFolder(const config::FolderConfiguration& folder) override;
  base::Error SetupFolderDevice(const config::FolderConfiguration& folder,
                                const protocol::DeviceID& device, const std::string& name) override;
  void KeepFolderDevice(const std::string& folder, const protocol::DeviceID& device) override;
  void NoKeepFolderDevice(const std::string& folder, const protocol::DeviceID& device) override;

  // base::Service: the save loop.
  base::Error Serve(const base::Context& ctx) override;
  std::string String() const override { return "tracker.Service"; }

  void PauseTrackerFolder(const config::FolderConfiguration& folder);
  void ResumeTrackerFolder(const config::FolderConfiguration& folder);
  void CleanKeepFolder(const std::string& folder);
  // True when the device was added; false when it was configured already.
  bool AddDevice(const protocol::DeviceID& device, const std::string& name);
  // "device not exists: <ID>" when the device is not configured.
  base::Error AddFolderDevice(const config::FolderConfiguration& folder,
                              const protocol::DeviceID& device);
  // False for the own device and for a device the folder does not list.
  bool RemoveFolderDevice(const config::FolderConfiguration& folder,
                          const protocol::DeviceID& device);

  // Tests: the folders that have a client now, and whether the final
  // announces and replies under way have ended.
  std::vector<std::string> ClientFolders();
  // Waits (real time, at most limit) until no background announce and no
  // client task of a removed client runs.
  bool WaitIdle(base::Duration limit);

  struct Impl;
  // The inside, for the component's tests.
  Impl& impl() { return *impl_; }

 private:
  friend std::shared_ptr<Service> NewService(config::Wrapper&, tlsutil::Certificate,
                                             const protocol::DeviceID&, std::string,
                                             std::vector<std::string>, ServiceOptions);
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::tracker
