// The REST API service: the one HTTP and HTTPS server of the process on
// one port, serving the REST API under "/rest/", "/meta.js" and the GUI.
// It owns the listener, the routes and the filter chain in front of them,
// and its service loop builds all of these anew for each run: when the GUI
// settings change, a run ends and the supervisor starts the next. Created
// once by start-up when the GUI is enabled; borrows the configuration, the
// model, the connection service and the CPU sampler, which outlive it.
// Serve runs on the supervisor's thread, each connection on one of its
// own; everything else is safe from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auto/assets.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/supervisor.h"
#include "base/taskpool.h"
#include "config/wrapper.h"
#include "connections/service.h"
#include "events/events.h"
#include "gui_auth.h"
#include "gui_csrf.h"
#include "gui_statics.h"
#include "http/mux.h"
#include "http/server.h"
#include "logger/recorder.h"
#include "model/restview.h"
#include "profiler.h"
#include "protocol/deviceid.h"
#include "twgui.h"
#include "upgrade/upgrade_common.h"
#include "upgrade/upgrade_supported.h"

namespace tw::tarnwick {

struct BuildMetadata;
struct reportFigures;
class folderSummaryService;
namespace metrics {
class Registry;
}  // namespace metrics

// The connection service as the REST API sees it.
class connectionsIntf {
 public:
  virtual ~connectionsIntf() = default;
  virtual std::string NATType() const = 0;
  virtual std::map<std::string, connections::ListenerStatus> Status() const = 0;
};

// The connection service itself behind the view; it must outlive this.
std::unique_ptr<connectionsIntf> connectionsView(const connections::Service& s);

// The CPU sampler as the REST API sees it: CPU milliseconds used per
// second of wall time.
class rater {
 public:
  virtual ~rater() = default;
  virtual double Rate() const = 0;
};

// The discovery front as the REST API sees it.
class discoveryView {
 public:
  virtual ~discoveryView() = default;
  // Every finder by name, with its last error (none when healthy).
  virtual std::map<std::string, base::Error> ChildErrors() const = 0;
  // The cached addresses by device.
  virtual std::map<protocol::DeviceID, std::vector<std::string>> Cache() const = 0;
};

// The masks of the two event buffers the service starts with: every event
// but the two disk ones, and only those.
inline constexpr uint64_t kDefaultEventMask = 0x1ffffcff;
inline constexpr uint64_t kDiskEventMask = 0x300;
// Events each buffer keeps, and how long a poll waits by default.
inline constexpr size_t kEventBufferSize = 1000;
inline constexpr base::Duration kDefaultPollTimeout = base::Seconds(60);
// Event buffers in all, the two above included: each holds a ring and a
// thread, so clients cannot add them freely. A new mask takes the place of
// the buffer polled least recently, except the two above and those a poll
// is waiting on; only when every place is so held is it refused.
inline constexpr size_t kMaxEventSubscriptions = 32;
// Random texts: the length when none is asked, and the largest served.
inline constexpr int64_t kDefaultRandomLength = 32;
inline constexpr int64_t kMaxRandomLength = 1024;

// How long one request may take to arrive, body included, and how long a
// kept-alive connection may wait for the next.
inline constexpr base::Duration kGUIReadTimeout = base::Seconds(15);

inline constexpr std::string_view kHostCheckError = "Host check error";
inline constexpr std::string_view kMethodNotAllowed = "Method not allowed";
inline constexpr std::string_view kDebuggingDisabled = "Debugging disabled";

// A CPU profile asked for longer than kMaxCPUProfileDuration.
inline constexpr std::string_view kCPUProfileTooLong = "A CPU profile may take at most 5 minutes";

// The address lookup: how long it may take to connect and to answer, and
// how much of the answer is read.
inline constexpr base::Duration kIPLookupConnectTimeout = base::Seconds(5);
inline constexpr base::Duration kIPLookupTimeout = base::Seconds(10);
inline constexpr size_t kIPLookupReadBytes = 500;
inline constexpr std::string_view kIPLookupNotConfigured = "address lookup not configured";

// What the service borrows, and its seams. Every pointer must outlive the
// service; the seams have working defaults.
struct apiServiceDeps {
  protocol::DeviceID id;
  config::Wrapper* cfg = nullptr;
  std::string httpsCertFile, httpsKeyFile;
  std::string csrfTokensFile;
  std::string assetDir;       // the GUI override directory
  std::string discoveryFile;  // the custom discovery file
  model::modelIntf* model = nullptr;
  events::BufferedSubscription* defaultSub = nullptr;
  events::BufferedSubscription* diskSub = nullptr;
  connectionsIntf* connections = nullptr;
  std::shared_ptr<logger::Recorder> guiErrors, systemLog;
  rater* cpu = nullptr;
  // The release listing and the installer; upgrades are refused without.
  upgrade::ReleaseSource* releases = nullptr;
  upgrade::Upgrader* installer = nullptr;
  // TWNOUPGRADE set: no upgrades, also not by hand.
  bool noUpgrade = false;
  // The discovery front; null while there is none.
  discoveryView* discoverer = nullptr;
  // When the process started; construction time when unset.
  std::optional<base::Time> startTime;

  // Seams.
  // CPUs for "cpuPercent"; the machine's when 0.
  int numCPU = 0;
  // Posts an exit code to the stop queue (3 restart, 0 shutdown, 4
  // upgraded); blocks until it is read. restart(), shutdown() and the
  // stop queue when unset.
  std::function<void(int code)> exit;
  base::Clock* clock = nullptr;   // RealClock() when null
  events::Logger* bus = nullptr;  // events::Default() when null
  // The server's limits; the read time-out is kGUIReadTimeout when zero.
  http::ServerOptions server{};
  // The figures of the usage-report preview; the process's when null.
  const reportFigures* usageFigures = nullptr;
  // The version the service reports and upgrades from; the program's
  // (Build()) when null.
  const BuildMetadata* build = nullptr;
  // Told of every GUI event poll, besides the run's folder summary
  // service; none when unset.
  std::function<void()> onEventRequest;
  // The profiler of the profile handlers; processProfiler() when null.
  profilerView* profiler = nullptr;
  // The request timers; metrics::DefaultRegistry() when null.
  metrics::Registry* metrics = nullptr;
  // The asset table and its generation time; the program's when unset.
  std::optional<auto_::AssetMap> assets;
  base::Time assetsGenerated;
  // Opens a path on the desktop; gopen::Start when unset.
  std::function<base::Error(std::string_view path)> opener;
  // The address lookup service ("http://host:port"): the build setting when
  // unset; none when empty.
  std::optional<std::string> ipLookupURL;
  base::Duration ipLookupConnectTimeout = kIPLookupConnectTimeout;
  base::Duration ipLookupTimeout = kIPLookupTimeout;
  // Where the storage places are looked for; the machine's when unset.
  storageProbe storage;
  // Routes a test adds to the GET and POST routers of every run.
  std::function<void(http::ServeMux& get, http::ServeMux& post)> extraRoutes;
};

class apiService final : public base::Service,
                         public config::Committer,
                         public std::enable_shared_from_this<apiService> {
 public:
  explicit apiService(apiServiceDeps deps);
  // Closes what earlier runs left open and waits for their connections.
  ~apiService() override;
  apiService(const apiService&) = delete;
  apiService& operator=(const apiService&) = delete;

  // One run of the service loop: listens, serves, and returns when
  // stopped, when the GUI settings changed or when serving failed. A
  // listener that cannot be opened before the first successful listen of
  // the process is fatal; afterwards it is a warning and the supervisor
  // retries.
  base::Error Serve(const base::Context& ctx) override;
  void Stop() override;
  std::string String() const override;

  // Refuses a GUI address that does not resolve.
  base::Error VerifyConfiguration(const config::Configuration& from,
                                  const config::Configuration& to) override;
  // A changed GUI section ends the current run (or the next, when none
  // waits) so that the next run takes the new settings. Never waits for the
  // service loop. Always true.
  bool CommitConfiguration(const config::Configuration& from,
                           const config::Configuration& to) override;

  // Waits until the first run listened (true), or until the first run
  // ended without listening and without ending the process (false: the
  // GUI's certificate could not be loaded) or ctx ended.
  bool WaitStarted(const base::Context& ctx = {});
  // The bound address of the current run, "" between runs.
  std::string Addr();

  // The answers of the handlers built here.
  void restPing(http::ResponseWriter& w, http::Request& r);
  void getJSMetadata(http::ResponseWriter& w, http::Request& r);
  void getSystemVersion(http::ResponseWriter& w, http::Request& r);
  void getSystemStatus(http::ResponseWriter& w, http::Request& r);
  void getSystemConfig(http::ResponseWriter& w, http::Request& r);
  void postSystemConfig(http::ResponseWriter& w, http::Request& r);
  void getSystemConfigInsync(http::ResponseWriter& w, http::Request& r);
  void postSystemRestart(http::ResponseWriter& w, http::Request& r);
  void postSystemReset(http::ResponseWriter& w, http::Request& r);
  void postSystemShutdown(http::ResponseWriter& w, http::Request& r);
  void getSystemError(http::ResponseWriter& w, http::Request& r);
  void postSystemError(http::ResponseWriter& w, http::Request& r);
  void postSystemErrorClear(http::ResponseWriter& w, http::Request& r);
  void getSystemLog(http::ResponseWriter& w, http::Request& r);
  void getSystemLogTxt(http::ResponseWriter& w, http::Request& r);
  void getSystemConnections(http::ResponseWriter& w, http::Request& r);
  void getSystemDiscovery(http::ResponseWriter& w, http::Request& r);
  void getSystemDebug(http::ResponseWriter& w, http::Request& r);
  void postSystemDebug(http::ResponseWriter& w, http::Request& r);
  http::Handler makeDevicePauseHandler(bool paused);
  void getSystemUpgrade(http::ResponseWriter& w, http::Request& r);
  void postSystemUpgrade(http::ResponseWriter& w, http::Request& r);
  // The piecewise configuration posts.
  void postConfigFolder(http::ResponseWriter& w, http::Request& r);
  void postConfigOptions(http::ResponseWriter& w, http::Request& r);
  void postConfigDeleteFolder(http::ResponseWriter& w, http::Request& r);
  // The usage report of the asked "version" (3 when missing, malformed or
  // not positive) as it would be sent, without resetting any counts.
  void getReport(http::ResponseWriter& w, http::Request& r);
  // The database endpoints.
  void getDBStatus(http::ResponseWriter& w, http::Request& r);
  void getDBCompletion(http::ResponseWriter& w, http::Request& r);
  void getDBBrowse(http::ResponseWriter& w, http::Request& r);
  void getDBFile(http::ResponseWriter& w, http::Request& r);
  void getDBNeed(http::ResponseWriter& w, http::Request& r);
  void getDBRemoteNeed(http::ResponseWriter& w, http::Request& r);
  void postDBOverride(http::ResponseWriter& w, http::Request& r);
  void postDBPrio(http::ResponseWriter& w, http::Request& r);
  void postDBScan(http::ResponseWriter& w, http::Request& r);
  void getDBIgnores(http::ResponseWriter& w, http::Request& r);
  void postDBIgnores(http::ResponseWriter& w, http::Request& r);
  // Events, statistics, services, versions and pull errors.
  void getIndexEvents(http::ResponseWriter& w, http::Request& r);
  void getDiskEvents(http::ResponseWriter& w, http::Request& r);
  void getDeviceStats(http::ResponseWriter& w, http::Request& r);
  void getFolderStats(http::ResponseWriter& w, http::Request& r);
  void getDeviceID(http::ResponseWriter& w, http::Request& r);
  void getLang(http::ResponseWriter& w, http::Request& r);
  void getRandomString(http::ResponseWriter& w, http::Request& r);
  void getFolderVersions(http::ResponseWriter& w, http::Request& r);
  void postFolderVersionsRestore(http::ResponseWriter& w, http::Request& r);
  void getPullErrors(http::ResponseWriter& w, http::Request& r);
  void getPeerCompletion(http::ResponseWriter& w, http::Request& r);
  // "text" as a QR code image (PNG); 500 "Invalid" when it cannot be one.
  void getQR(http::ResponseWriter& w, http::Request& r);
  // Profile downloads: the CPU profile over "duration" (at most
  // kMaxCPUProfileDuration; 409 while another runs) and the heap profile.
  void getCPUProf(http::ResponseWriter& w, http::Request& r);
  void getHeapProf(http::ResponseWriter& w, http::Request& r);
  // The request timers by path, indented JSON without a final line feed.
  void getSystemHTTPMetrics(http::ResponseWriter& w, http::Request& r);
  // The folder picker, storage places and the GUI's own helpers.
  void getSystemBrowse(http::ResponseWriter& w, http::Request& r);
  void getSystemGetdir(http::ResponseWriter& w, http::Request& r);
  void postSystemAdddir(http::ResponseWriter& w, http::Request& r);
  void getSystemStoreages(http::ResponseWriter& w, http::Request& r);
  void getFolderSecretString(http::ResponseWriter& w, http::Request& r);
  void getFolderSecretValidate(http::ResponseWriter& w, http::Request& r);
  // Opens only for a client on this machine: the connection's peer is a
  // loopback address and the Host names this machine.
  void getOpenFolder(http::ResponseWriter& w, http::Request& r);
  void IPLookup(http::ResponseWriter& w, http::Request& r);
  void getDiscoveryCustom(http::ResponseWriter& w, http::Request& r);
  // Any failure to save answers 500 with its text; the old file stays.
  void postDiscoveryCustom(http::ResponseWriter& w, http::Request& r);
  staticsServer& statics() { return *statics_; }

  // The whole filter chain and routes of one run for these settings.
  http::Handler buildHandler(const config::GUIConfiguration& gui);

 private:
  struct run;
  base::Result<std::unique_ptr<http::Listener>> getListener(const config::GUIConfiguration& gui);
  // The debug gate: the debug routes while the live settings allow them.
  http::Handler whenDebugging(http::Handler h);
  // The kept buffer of the mask, made on first use (in the place of the
  // buffer polled least recently, when all are taken), and counted as being
  // polled until releaseEventSub. Null when no place can be had.
  std::shared_ptr<events::BufferedSubscription> getEventSub(uint64_t mask);
  void releaseEventSub(uint64_t mask, const events::BufferedSubscription* sub);
  // The file name of a profile download of that kind, taken now.
  std::string profileName(std::string_view kind);
  // Sends a profile as a download, or its failure.
  void sendProfile(http::ResponseWriter& w, const std::string& name,
                   const base::Result<std::string>& data);
  profilerView& profiler() { return d_.profiler ? *d_.profiler : processProfiler(); }
  // The long poll on the buffer of the mask (503 when none can be had).
  void getEvents(http::ResponseWriter& w, http::Request& r, uint64_t mask);
  // Drops the servers of earlier runs whose connections all ended.
  void reapRetired();
  // Posts the exit code from a thread of its own, after the answer.
  void exitLater(int code);
  const BuildMetadata& build() const;
  // The log lines since the "since" key's time.
  std::vector<logger::Line> logSince(logger::Recorder& rec, const http::Request& r);

  // Set at construction.
  apiServiceDeps d_;
  base::Clock& clock_;
  events::Logger& bus_;
  metrics::Registry& metrics_;
  const std::string id5_;
  const base::Time startTime_;
  // The REST configuration lock: held by every handler that changes the
  // configuration, from before reading the body until after the save.
  std::mutex systemConfigMut_;

  // Process-wide state that outlives the runs.
  std::shared_ptr<staticsServer> statics_;
  sessionSet sessions_;
  csrfTokens csrf_;
  // A kept event buffer. A poll holds it while it waits, so an evicted
  // buffer lives on until its last poll ends; a buffer made here leaves the
  // bus when it goes.
  struct eventSub {
    std::shared_ptr<events::BufferedSubscription> buf;  // null until first made
    bool pinned = false;                                // a start-up mask: never evicted
    int polling = 0;                                    // polls waiting on it now
    uint64_t lastPolled = 0;                            // when last polled, in poll order
  };
  std::mutex eventSubsMut_;
  std::map<uint64_t, eventSub> eventSubs_;  // guarded by eventSubsMut_
  uint64_t eventPolls_ = 0;                 // guarded by eventSubsMut_

  base::Chan<base::Unit> stop_;           // closed by Stop
  base::Chan<base::Unit> configChanged_;  // one slot: a change not yet taken
  base::Chan<base::Unit> startedOnce_;    // closed after the first listen
  base::Chan<base::Unit> gaveUp_;         // closed when the first run could not listen
  std::atomic<bool> everStarted_{false};

  std::mutex mu_;
  std::string addr_;  // guarded by mu_
  // The folder summary service of the current run; null between runs.
  std::shared_ptr<folderSummaryService> fss_;  // guarded by mu_
  // Servers of ended runs whose accepted connections may still be open.
  std::vector<std::unique_ptr<http::Server>> retired_;  // guarded by mu_

  // Work a request starts and does not wait for (overrides); stopped, and
  // its tasks finished, first of all at destruction.
  base::TaskPool tasks_{2, 16, base::TaskPool::Start::kOnDemand};
};

std::shared_ptr<apiService> newAPIService(apiServiceDeps deps);

// The paging query keys: "page" below 1, missing or malformed is 1;
// "perpage" likewise is 65536.
struct pagingParams {
  int64_t page = 1;
  int64_t perPage = 65536;
};
pagingParams getPagingParams(const http::Request& r);

// The folder summary map of the "FolderSummary" event and of
// "rest/db/status"; the model's pull-error failure other than a paused
// folder.
base::Result<nlohmann::json> folderSummary(model::modelIntf& m, const std::string& folder);

// The event mask of a comma-separated list of event names; "" is the
// default mask, unknown names add nothing.
uint64_t getEventMask(std::string_view text);

// A device ID from a query value; "" fails like a malformed one.
base::Result<protocol::DeviceID> parseDeviceParam(std::string_view text);

// Truncated records as need list entries, keys in record order; never
// null.
nlohmann::ordered_json toNeedSlice(const std::vector<db::FileInfoTruncated>& files);

// The JSON answer: "application/json; charset=utf-8", two blanks of
// indent, map keys in byte order, "<", ">" and "&" escaped, a final line
// feed; a value that cannot be encoded answers 500 with {"error": …}.
void sendJSON(http::ResponseWriter& w, const nlohmann::json& v);
// The same for records: object keys in the order they were added (maps
// inside are added in key order by whoever builds them).
void sendOrderedJSON(http::ResponseWriter& w, const nlohmann::ordered_json& v);

// The short answers before the process stops: the text and a line feed,
// flushed to the client at once.
void flushResponse(std::string_view text, http::ResponseWriter& w);

// The stored form of a GUI password posted to the REST API: a plain new
// one becomes its bcrypt hash; an existing hash, the current value and ""
// stay as posted.
base::Result<std::string> passwordToStore(const std::string& posted, const std::string& current);

// Whether a host, with or without a port, names this machine: "localhost"
// or "localhost." in any case, or a loopback address.
bool addressIsLocalhost(std::string_view addr);

// The request URL for a log line: query values that are folder secrets
// appear as the folder's log name.
std::string logSafeURL(const http::Request& r);

// The filters of the chain, each around the next handler.
http::Handler debugMiddleware(base::Clock& clock, http::Handler next);
http::Handler localhostMiddleware(http::Handler next);
http::Handler corsMiddleware(bool allowFrameLoading, http::Handler next);
http::Handler redirectToHTTPSMiddleware(http::Handler next);
http::Handler withDetailsMiddleware(const protocol::DeviceID& id, http::Handler next);
http::Handler noCacheMiddleware(base::Clock& clock, http::Handler next);
// Times the handler in the registry's timer named after the request path;
// a path that finds the registry full is served untimed.
http::Handler metricsMiddleware(metrics::Registry& reg, http::Handler next);
// GET to get, POST to post, anything else 405 "Method not allowed".
http::Handler getPostHandler(http::Handler get, http::Handler post);

}  // namespace tw::tarnwick
