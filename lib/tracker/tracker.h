// The announce client of one secret folder, and the service's inside that
// it calls. Internal to the component and its tests.
//
// A client runs three tasks from creation until Stop: the main task (timer
// ticks build a record, replies are applied), the collecting worker (keeps
// only the newest record while an announce runs) and the announce worker
// (one exchange at a time). Stop only signals; the tasks end on their own
// and hold the client alive until then. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "foldersecret/secret.h"
#include "httpclient/client.h"
#include "sync/sync.h"
#include "tracker/service.h"
#include "tracker/struct.h"

namespace tw::tracker {

// Exchanges of all clients of the process running at once.
inline constexpr int kMaxExchanges = 5;
// Bounds of the announce interval a reply asks for, and the wait after a
// failed announce.
inline constexpr base::Duration kMinAnnounceInterval = base::Seconds(10);
inline constexpr base::Duration kMaxAnnounceInterval = base::Seconds(600);
inline constexpr base::Duration kRetryInterval = base::Seconds(30);
inline constexpr std::string_view kBlockedPrefix = "blocked hash reason:";

using HMACKey = std::array<uint8_t, 32>;
// The key as 64 hexadecimal digits; nothing when malformed.
std::optional<HMACKey> ParseHMACKey(std::string_view hex);
// The built-in key, the default of the key option.
const HMACKey& BuiltinHMACKey();
// HMAC-SHA256(key, device ID ‖ folder hash), 32 raw bytes.
std::string AnnounceCode(const HMACKey& key, const protocol::DeviceID& id,
                         const foldersecret::HashBytes& hash);
// The announce URL: the URL's own query keys and the record's fields,
// sorted by key and form-encoded. Fails for an unparsable URL.
base::Result<std::string> AnnounceURL(std::string_view base, const ClientStatusReport& r,
                                      std::string_view hmac);

class trackerClient;

// The service's inside: what clients call, and the state the service
// lock guards.
struct Service::Impl {
  Impl(config::Wrapper& cfg, tlsutil::Certificate cert, const protocol::DeviceID& myID,
       std::string version, std::vector<std::string> servers, ServiceOptions opts);
  // Ends every exchange and waits for every task.
  ~Impl();

  // Called by clients without the service lock.
  ClientStatusReport getFolderAnnounce(const std::string& folder,
                                       const foldersecret::HashBytes& hash);
  base::Result<TrackerResponse> getTrackerInfo(const std::string& url, const base::Context& ctx);
  void onTrackerResponse(const TrackerResponse& r, const std::string& folder);

  // Set at construction.
  config::Wrapper& cfg;
  const tlsutil::Certificate cert;
  const protocol::DeviceID myID;
  const std::string myVersion;
  const std::vector<std::string> server;
  ServiceOptions opts;
  base::Clock& clock;
  httpclient::Client httpClient;
  fs::MemoryDatabase ownAdded;  // the store when none is given
  fs::Database& added;
  // Raised when the service goes: ends every exchange and client task.
  base::Context life;
  std::function<void()> endLife;
  // Counts client tasks and background announces still running.
  std::mutex tasksMu;
  std::condition_variable tasksCv;
  int tasks = 0;

  sync::Mutex mut;
  // Guarded by mut.
  modelview::TrackerModel* model = nullptr;
  bool needSave = false;
  std::map<std::string, std::shared_ptr<trackerClient>> tc;
  folderDeviceSet keepFolderDevice;

  // Everything below expects mut held.
  std::shared_ptr<trackerClient> removeTrackerClientLocked(const std::string& folder);
  void addTrackerFolderLocked(const config::FolderConfiguration& folder);
  bool addDeviceLocked(const protocol::DeviceID& device, const std::string& name);
  base::Error addFolderDeviceLocked(config::FolderConfiguration folder,
                                    const protocol::DeviceID& device);
  bool removeFolderDeviceLocked(config::FolderConfiguration folder,
                                const protocol::DeviceID& device);
  void cleanAloneDeviceLocked();
  // Marks a device as added by the tracker, and forgets that mark.
  void rememberAdded(const config::DeviceConfiguration& d);
  void forgetAdded(const protocol::DeviceID& d);
  bool stillTrackers(const config::DeviceConfiguration& d);

  void saveConfig();
  void taskStarted();
  void taskEnded();
};

class trackerClient : public std::enable_shared_from_this<trackerClient> {
 public:
  // Builds the client and starts its tasks; the first announce goes out at once.
  static std::shared_ptr<trackerClient> New(Service::Impl& s, std::string folder,
                                            const foldersecret::HashBytes& hash);
  ~trackerClient();

  // Signals the tasks to end; never waits for them.
  void Stop();
  // One announce with the given event, in the calling task.
  base::Result<TrackerResponse> sendEventSync(AnnounceEvent e);
  // Records offered while an announce runs collapse into the newest.
  void sendFolderAnnounce();
  const std::string& label() const { return label_; }

 private:
  trackerClient(Service::Impl& s, std::string folder, const foldersecret::HashBytes& hash);
  void serve();
  void collect(std::shared_ptr<base::Chan<ClientStatusReport>> handover);
  void announce(std::shared_ptr<base::Chan<ClientStatusReport>> handover);
  base::Result<TrackerResponse> sendAnnounce(const ClientStatusReport& r);
  base::Result<TrackerResponse> queryTrackers(const ClientStatusReport& r);
  base::Result<TrackerResponse> queryTracker(const ClientStatusReport& r, const std::string& url);
  void spawn(void (trackerClient::*task)());
  template <typename F>
  void spawnFn(F f);

  // Set at construction.
  Service::Impl& service_;
  const std::string folder_;  // the secret itself: never logged
  const foldersecret::HashBytes infohash_;
  const std::string label_;  // the folder hash in upper-case hexadecimal
  std::string hmac_;
  base::Context stop_;
  std::function<void()> raiseStop_;
  base::Chan<TrackerResponse> trackerInfoChan_{0};
  base::Chan<ClientStatusReport> trackerReportChan_{0};

  std::mutex mut_;
  // Guarded by mut_.
  base::Timer timer_;
  std::vector<std::string> announceList_;
};

}  // namespace tw::tracker
