// The synchronising process: every long-lived object it has, created once
// in the fixed start order and owned until the process exits. tarnwickMain
// makes one App, starts it, waits on the stop queue, stops it and exits;
// in-process tests drive the same steps and may destroy it. Fatal steps end
// the process (exit code 1). Start and Stop run on the start-up thread; the
// accessors may be read from any thread once Start has returned.
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "auditservice.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/supervisor.h"
#include "buildinfo.h"
#include "config/wrapper.h"
#include "connections/service.h"
#include "cpuusage.h"
#include "db/leveldb_dbinstance.h"
#include "db/namespaced.h"
#include "discover/cache.h"
#include "discover/custom.h"
#include "discover/global.h"
#include "discover/local.h"
#include "events/events.h"
#include "generate.h"
#include "gui.h"
#include "locations.h"
#include "logger/recorder.h"
#include "model/model.h"
#include "net/tls.h"
#include "options.h"
#include "profilerlistener.h"
#include "startup.h"
#include "tracker/service.h"
#include "upgrade/upgrade_common.h"
#include "upgrade/upgrade_supported.h"
#include "usage_report.h"
#include "verboseservice.h"

namespace tw::tarnwick {

// Seams for in-process tests; the program passes none.
struct AppSeams {
  // The model's runner kinds; the built ones when unset.
  std::optional<model::folderFactories> factories;
  // The root supervisor's clock (restart back-off, stop time-out).
  base::Clock* clock = nullptr;
  // The local finders' seams (their beacons above all).
  discover::LocalOptions localDiscovery;
  // The global and custom finders' seams.
  discover::GlobalOptions globalDiscovery;
  discover::CustomOptions customDiscovery;
  // The build metadata; the program's own when unset.
  std::optional<BuildMetadata> build;
  // Where the automatic upgrade loop looks for releases and what installs
  // them; the process's own when unset. Must outlive the App.
  upgrade::ReleaseSource* releases = nullptr;
  upgrade::Upgrader* installer = nullptr;
};

class App {
 public:
  App(RuntimeOptions opts, Locations locs, AppSeams seams = {});
  // Tests only (the program ends with the process): stops the services when
  // Stop was not called, then releases everything.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The whole start: createServices, then runServices.
  void Start();
  // Everything up to the folders: the root supervisor runs with the event
  // logs, the configuration, database, model and connection service exist
  // and the folders are added and started, but their runners wait for the
  // model to serve.
  void createServices();
  // The model, the connection service and the tracker join the root
  // supervisor (only now do runners, listeners and the dial loop run), the rest of the start runs
  // and "StartupComplete" is posted.
  void runServices();
  // The orderly stop after an exit code was read: the root supervisor stops
  // every service, waiting at most its stop time-out, "Exiting" is logged
  // and the configuration saved (a failure is ignored).
  void Stop();

  const protocol::DeviceID& MyID() const { return cert_.id; }
  base::Supervisor& Root() { return *root_; }
  config::Wrapper& Config() { return *cfg_; }
  db::Instance& DB() { return *db_; }
  model::Model& Model() { return *model_; }
  connections::Service& Connections() { return *conns_; }
  discover::CachingMux& Discoverer() { return *discoverer_; }
  // Null while the GUI is disabled.
  apiService* API() { return api_.get(); }

 private:
  // The steps, in start order.
  void startRoot();
  void startEventLogs();
  void startRESTBuffers();
  void loadCertificate();
  void loadConfiguration();
  // TWPROFILER: the profiler listener; one that cannot listen is fatal.
  void startProfiler();
  void buildTLSSettings();
  // The hashing benchmark, then the database and its housekeeping.
  void openDatabase();
  void createModel();
  void createConnections();
  void setupGUI();
  void startFolders();
  void logDevices();
  // Candidate builds accept usage reporting; the report ID is chosen once;
  // the reporting service joins the root supervisor.
  void startUsageReporting();
  void startStandbyDetector();
  void startAutoUpgrade();
  // Stops the root supervisor and waits for its thread, once.
  void stopRoot();

  // Set at construction.
  const RuntimeOptions opts_;
  const Locations locs_;
  const AppSeams seams_;

  // Made in start order; never replaced.
  std::unique_ptr<base::Supervisor> root_;
  std::thread rootThread_;
  std::unique_ptr<fileWriter> auditFile_;
  std::shared_ptr<auditService> audit_;
  std::shared_ptr<verboseService> verbose_;
  std::shared_ptr<logger::Recorder> warnings_;
  std::shared_ptr<logger::Recorder> systemLog_;
  std::shared_ptr<events::Subscription> eventSub_;
  std::shared_ptr<events::Subscription> diskEventSub_;
  std::unique_ptr<events::BufferedSubscription> eventBuffer_;
  std::unique_ptr<events::BufferedSubscription> diskEventBuffer_;
  DeviceCertificate cert_;
  std::unique_ptr<config::Wrapper> cfg_;
  std::unique_ptr<profilerListener> profiler_;
  net::TLSContext tlsContext_;
  std::unique_ptr<db::Instance> db_;
  // Where the tracker remembers the devices it added; borrows db_.
  std::unique_ptr<db::NamespacedKV> trackerAdded_;
  std::shared_ptr<tracker::Service> tracker_;
  std::shared_ptr<model::Model> model_;
  std::shared_ptr<discover::CachingMux> discoverer_;
  std::shared_ptr<connections::Service> conns_;
  std::shared_ptr<usageReportingService> usageReporting_;
  std::unique_ptr<connectionsIntf> connsView_;
  std::unique_ptr<discoveryView> discoveryView_;
  std::shared_ptr<cpuService> cpu_;
  std::shared_ptr<apiService> api_;

  // The standby detector and the automatic upgrade loop: outside the
  // supervisor tree, they end with the process (or the App, in tests).
  std::pair<base::Context, std::function<void()>> loops_ = base::WithCancel({});
  std::jthread standby_;
  std::jthread autoUpgrade_;
};

}  // namespace tw::tarnwick
