/*
 * Builds the process's services, runs them under one supervisor and takes them down again. Start
 * first creates everything, then hands the model, the connection service and the tracker to the
 * supervisor, which has been serving on its own thread since the first step. The creation steps
 * share the App's members and depend on their order: the certificate comes before the
 * configuration, and both before the database, the model and the connections. Errors the run
 * cannot go on from are passed to Fatalln, and the code after it relies on its not returning. Stop
 * ends the supervisor and saves the configuration, while the destructor releases members so that
 * borrowers go before what they borrow.
 */
#include "app.h"

#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/quote.h"
#include "buildinfo.h"
#include "configstartup.h"
#include "cpuprof.h"
#include "cpuusage.h"
#include "discover/custom.h"
#include "discover/global.h"
#include "discover/local.h"
#include "logging.h"
#include "openurl.h"
#include "osutil/process.h"
#include "profilerlistener.h"
#include "rand/random.h"
#include "redaction.h"
#include "scanner/cpubench.h"
#include "sha256/sha256.h"
#include "stop.h"
#include "tlsutil/context.h"
#include "upgrade.h"
#include "upgradeloops.h"

namespace tw::tarnwick {

namespace {

// The REST API's recorders: the newest warnings, and a system log that
// keeps the start of the run for ever.
constexpr size_t kWarningLines = 5;
constexpr size_t kSystemLogLines = 250;
constexpr int kSystemLogInitialLines = 10;

// The REST API's event buffers: every event but the local and remote
// change notices, and those two alone.
constexpr events::EventType kDiskEvents =
    events::kLocalChangeDetected | events::kRemoteChangeDetected;
// Clearing the disk bits from the full mask keeps the two sets disjoint, so an event goes to one
// buffer and not both: with a full mask of 1111 and disk bits 0110, 1001 is left.
constexpr events::EventType kDefaultEvents{events::kAllEvents.Bits() & ~kDiskEvents.Bits()};

// The hashing benchmark logged at start.
constexpr int kStartBenchPasses = 3;
constexpr base::Duration kStartBenchPassDuration = base::Milliseconds(150);

constexpr std::string_view kClientName = "tarnwick";
constexpr size_t kUsageReportingIDLength = 8;

// Tells an unset variable (nullopt) from one set to nothing (an empty view). The view points into
// the process environment, so it must not be kept across a change to that variable.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// "[a b]", as lists print in log lines.
std::string listText(const std::vector<std::string>& list) {
  std::string s = "[";
  // The space goes before each element but the first, so an empty list gives "[]".
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) s += " ";
    s += list[i];
  }
  return s + "]";
}

// The connection service's addresses for the finders, without keeping the
// service alive: the service holds the front, which holds the finders.
class weakLister final : public discover::AddressLister {
 public:
  explicit weakLister(std::weak_ptr<connections::Service> svc) : svc_(std::move(svc)) {}
  std::vector<std::string> AllAddresses() const override {
    // The lock keeps the service alive for the length of the call. Once the service is gone the
    // finders get an empty list.
    auto s = svc_.lock();
    return s ? s->AllAddresses() : std::vector<std::string>{};
  }
  std::vector<std::string> ExternalAddresses() const override {
    auto s = svc_.lock();
    return s ? s->ExternalAddresses() : std::vector<std::string>{};
  }

 private:
  const std::weak_ptr<connections::Service> svc_;
};

// The discovery front as the REST API reads it.
class frontView final : public discoveryView {
 public:
  explicit frontView(std::shared_ptr<discover::CachingMux> mux) : mux_(std::move(mux)) {}
  std::map<std::string, base::Error> ChildErrors() const override { return mux_->ChildErrors(); }
  std::map<protocol::DeviceID, std::vector<std::string>> Cache() const override {
    std::map<protocol::DeviceID, std::vector<std::string>> out;
    // A missing result counts as an empty cache. Only the addresses of each entry are passed on.
    for (auto& [id, e] : mux_->Cache().value_or(discover::CacheMap{})) out[id] = e.Addresses;
    return out;
  }

 private:
  const std::shared_ptr<discover::CachingMux> mux_;
};

}  // namespace

// Only stores its arguments; no thread or service exists until Start.
App::App(RuntimeOptions opts, Locations locs, AppSeams seams)
    : opts_(std::move(opts)), locs_(std::move(locs)), seams_(std::move(seams)) {}

// Also handles an App that was never started or was not stopped, hence the null checks. The
// background loops end first, because the automatic upgrade thread holds a reference to the
// configuration that is released at the end.
App::~App() {
  loops_.second();
  if (standby_.joinable()) standby_.join();
  if (autoUpgrade_.joinable()) autoUpgrade_.join();
  stopRoot();
  // The supervisor holds its services; they go before what they borrow.
  root_.reset();
  // The configuration holds its subscribers too, so resetting api_ alone would not let go of the
  // service.
  if (api_ && cfg_) cfg_->Unsubscribe(api_);
  api_.reset();
  if (usageReporting_) cfg_->Unsubscribe(usageReporting_);
  usageReporting_.reset();
  // The connection service was built on references to the model and the configuration, so it goes
  // before both.
  conns_.reset();
  discoverer_.reset();
  // Nothing may commit into the services going away.
  if (cfg_) {
    for (const auto& c : cfg_->Subscribers()) cfg_->Unsubscribe(c);
  }
  // The model borrows the tracker and the database, and the tracker borrows trackerAdded_, which
  // itself sits on the database. Hence the order model, tracker, trackerAdded_, and the database
  // further down.
  model_.reset();
  tracker_.reset();
  trackerAdded_.reset();
  eventBuffer_.reset();
  diskEventBuffer_.reset();
  if (eventSub_) events::Default().Unsubscribe(eventSub_);
  if (diskEventSub_) events::Default().Unsubscribe(diskEventSub_);
  db_.reset();
  cfg_.reset();
}

void App::Start() {
  createServices();
  runServices();
}

void App::createServices() {
  // Comes first because later steps add services to the supervisor while it is already serving.
  startRoot();
  // Stands until loadCertificate replaces it with the start of the device ID.
  logger::DefaultLogger().SetPrefix("[start] ");
  startEventLogs();
  startRESTBuffers();
  (void)osutil::MaximizeOpenFileLimit();
  loadCertificate();
  loadConfiguration();
  startProfiler();
  buildTLSSettings();
  openDatabase();
  createModel();
  createConnections();
  setupGUI();
  startFolders();
}

void App::runServices() {
  // Only now do folder runners, listeners, the dial loop and the tracker run.
  root_->Add(model_);
  root_->Add(conns_);
  root_->Add(tracker_);
  // The profile covers the run from here until Stop finishes it. A profile that was asked for but
  // cannot be started is fatal.
  if (opts_.cpuProfile) {
    if (auto err = startCPUProfileFile(cpuProfileName(static_cast<int>(::getpid())))) {
      mainLogger().Fatalln(err);
    }
  }
  logDevices();
  startUsageReporting();
  startStandbyDetector();
  startAutoUpgrade();
  events::Default().Log(events::kStartupComplete, nlohmann::json{{"myID", MyID().String()}});
  cleanConfigDirectory(locs_);
  if (cfg_->Options().SetLowPriority) {
    if (auto err = osutil::SetLowPriority()) {
      mainLogger().Warnln("Failed to lower process priority:", err);
    }
  }
}

// The services stop before the profile is finished, so it includes their shutdown. The
// configuration is saved last, and the result of that save is ignored.
void App::Stop() {
  stopRoot();
  mainLogger().Infoln("Exiting");
  finishCPUProfileFile();
  (void)cfg_->Save();
}

// May be called twice, as by Stop and then the destructor: after the join the thread is no longer
// joinable and the second call returns at once. That test also covers an App whose supervisor was
// never made.
void App::stopRoot() {
  if (!rootThread_.joinable()) return;
  root_->Stop();
  rootThread_.join();
}

// ---- The steps ----

void App::startRoot() {
  root_ = std::make_unique<base::Supervisor>(base::SupervisorSpec{
      .name = "main",
      .clock = seams_.clock,
      .log = [](std::string_view line) { mainLogger().Debugln(line); },
  });
  // The thread uses root_ through this, so it must be joined before root_ is reset.
  rootThread_ = std::thread([this] { (void)root_->Serve({}); });
}

void App::startEventLogs() {
  const auto& l = mainLogger();
  // Before the first event is posted: the bus's debug line names secret
  // folders by their hash from then on.
  installEventLogRedaction();
  // The file name carries the current time. An audit log that cannot be started ends the run
  // rather than letting it go on without one.
  if (opts_.auditEnabled) {
    const std::string path = locs_.timestampedLoc(locationEnum::auditLog, base::RealClock().Now());
    auto svc = startAuditing(*root_, path, auditFile_);
    if (!svc) l.Fatalln(svc.error());
    audit_ = std::move(*svc);
  }
  if (opts_.verbose) {
    verbose_ = std::make_shared<verboseService>();
    root_->Add(verbose_);
  }
}

void App::startRESTBuffers() {
  // The recorders and buffers are made before the certificate and the configuration are loaded, so
  // they also catch the warnings and the kStarting event of those steps, long before setupGUI
  // makes the API that reads them.
  warnings_ =
      logger::NewRecorder(logger::DefaultLogger(), logger::LogLevel::kWarn, kWarningLines, 0);
  systemLog_ = logger::NewRecorder(logger::DefaultLogger(), logger::LogLevel::kDebug,
                                   kSystemLogLines, kSystemLogInitialLines);
  eventSub_ = events::Default().Subscribe(kDefaultEvents);
  eventBuffer_ = events::NewBufferedSubscription(eventSub_, kEventBufferSize);
  diskEventSub_ = events::Default().Subscribe(kDiskEvents);
  diskEventBuffer_ = events::NewBufferedSubscription(diskEventSub_, kEventBufferSize);
}

void App::loadCertificate() {
  const auto& l = mainLogger();
  auto dc = loadOrCreateDeviceCertificate(
      locs_.Get(locationEnum::certFile), locs_.Get(locationEnum::keyFile),
      [&] { l.Infof("Generating ECDSA key and certificate for {}...", kDeviceCertName); });
  if (!dc) l.Fatalln(dc.error());
  // MyID() is first used after this assignment; the log prefix, the events and the configuration
  // below all need it.
  cert_ = std::move(*dc);
  // Five characters of the ID mark the lines: an ID starting with ABCDEFG gives "[ABCDE] ".
  logger::DefaultLogger().SetPrefix("[" + MyID().String().substr(0, 5) + "] ");
  l.Infoln(Build().LongVersion);
  l.Infoln("My ID:", MyID());
  // The algorithm is chosen before it is reported, and before openDatabase measures the hashing
  // speed.
  sha256::SelectAlgo();
  sha256::Report();
  events::Default().Log(events::kStarting, nlohmann::json{{"home", locs_.BaseDir(kConfigBaseDir)},
                                                          {"myID", MyID().String()}});
}

void App::loadConfiguration() {
  const auto& l = mainLogger();
  auto cfg = loadConfigAtStartup(locs_.Get(locationEnum::config), MyID());
  if (!cfg) l.Fatalln(cfg.error());
  cfg_ = std::move(*cfg);
  // Checked before the database is opened or any service is built on these device IDs.
  if (auto err = checkShortIDs(*cfg_)) {
    l.Fatalln(
        "Short device IDs are in conflict. Unlucky!\n  Regenerate the device ID of one of the "
        "following:\n  ",
        err);
  }
}

void App::startProfiler() {
  // An empty address means no profiler. With an address given, failing to start it is fatal.
  if (opts_.profiler.empty()) return;
  mainLogger().Debugln("Starting profiler on", opts_.profiler);
  auto p = profilerListener::Start(opts_.profiler);
  if (!p) mainLogger().Fatalln("Starting profiler:", p.error());
  profiler_ = std::move(*p);
}

void App::buildTLSSettings() {
  auto ctx = tlsutil::NewDeviceContext(cert_.cert);
  if (!ctx) mainLogger().Fatalln("TLS settings:", ctx.error());
  tlsContext_ = std::move(*ctx);
}

void App::openDatabase() {
  const auto& l = mainLogger();
  l.Infof("Hashing performance is {:.2f} MB/s",
          scanner::cpuBench(kStartBenchPasses, kStartBenchPassDuration, true));

  auto db = db::Open(locs_.Get(locationEnum::database));
  // A failed open is fatal, and the message points to a second running copy as a likely cause.
  if (!db) {
    l.Fatalln("Cannot open database:", db.error(),
              "- Is another copy of tarnwick already running?");
  }
  db_ = std::move(*db);
  // Runs before createModel gives the database to the model.
  databaseHousekeeping(*db_, *cfg_, opts_.resetDeltaIdxs, Build().Version);
}

void App::createModel() {
  const auto& l = mainLogger();
  // Before the model subscribes: it would take the change as a commit and
  // start the folders that startFolders starts.
  std::optional<bool> paused;
  // With both options set, unpaused wins. With neither, paused stays empty and the configured
  // state is left alone.
  if (opts_.unpaused) {
    paused = false;
  } else if (opts_.paused) {
    paused = true;
  }
  if (paused) {
    if (auto err = setPauseState(*cfg_, *paused)) l.Fatalln("Cannot adjust paused state:", err);
  }

  // Made before the model, with no server list: clients announce to the
  // configured endpoint.
  trackerAdded_ = std::make_unique<db::NamespacedKV>(db::NewNamespacedKV(
      *db_, std::string(1, static_cast<char>(db::KeyKindVersionInfo)) + "tracker/"));
  // The tracker gets a bare pointer to trackerAdded_, which must therefore outlive it.
  tracker_ = tracker::NewService(*cfg_, cert_.cert, MyID(), Build().Version, {},
                                 {.added = trackerAdded_.get()});
  std::vector<std::string> protectedFiles = {
      locs_.Get(locationEnum::database),
      locs_.Get(locationEnum::config),
      locs_.Get(locationEnum::certFile),
      locs_.Get(locationEnum::keyFile),
  };
  model::ModelOptions mo;
  mo.factories = seams_.factories;
  model_ = model::NewModel(*cfg_, MyID(), std::string(kClientName), Build().Version, *db_,
                           std::move(protectedFiles), *tracker_, std::move(mo));

  // Without a timeout from deadlockTimeout the detector stays off.
  if (auto timeout = deadlockTimeout(env("TWDEADLOCKTIMEOUT"), Build())) {
    model_->StartDeadlockDetector(*timeout);
  }
}

void App::createConnections() {
  // The front and the connection service need each other: the service is given the front, and the
  // finders inside the front ask the service for its addresses. So the front starts empty, the
  // service is built with it, and the finders are added afterwards.
  discoverer_ = discover::NewCachingMux();
  root_->Add(discoverer_);
  connections::ServiceOptions so;
  so.discoverer = discoverer_;
  conns_ = connections::NewService(*cfg_, MyID(), *model_, tlsContext_,
                                   std::string(tlsutil::kBEPProtocol), std::string(kDeviceCertName),
                                   std::move(so));
  const auto opts = cfg_->Options();
  auto lister = std::make_shared<weakLister>(conns_);
  if (opts.GlobalAnnEnabled) {
    for (const auto& server : cfg_->GlobalDiscoveryServers()) {
      mainLogger().Infoln("Using discovery server", server);
      auto g = discover::NewGlobal(server, cert_.cert, lister, seams_.globalDiscovery);
      // A server that cannot be used is skipped with a warning, and the remaining ones are still
      // added.
      if (!g) {
        mainLogger().Warnln("Global discovery:", g.error());
        continue;
      }
      discoverer_->Add(*g, discover::kGlobalCacheTime, discover::kGlobalNegCacheTime);
    }
  }
  if (opts.LocalAnnEnabled) {
    // Only the port is given, so port 5000 becomes ":5000". The IPv4 and IPv6 finders are
    // independent: if one fails, the other is still tried.
    auto v4 = discover::NewLocal(MyID(), fmt::format(":{}", opts.LocalAnnPort), lister,
                                 seams_.localDiscovery);
    if (v4) {
      discoverer_->Add(*v4, {}, {});
    } else {
      mainLogger().Warnln("IPv4 local discovery:", v4.error());
    }
    auto v6 = discover::NewLocal(MyID(), opts.LocalAnnMCAddr, lister, seams_.localDiscovery);
    if (v6) {
      discoverer_->Add(*v6, {}, {});
    } else {
      mainLogger().Warnln("IPv6 local discovery:", v6.error());
    }
  }
  const std::string file = locs_.Get(locationEnum::discoveryFile);
  mainLogger().Infof("Loading custom discovery from {}", file);
  // Custom discovery is set up whatever the global and local announce options say.
  auto custom = discover::NewCustom(MyID(), file, seams_.customDiscovery);
  if (custom) {
    discoverer_->Add(*custom, {}, {});
  } else {
    mainLogger().Warnln("Custom  discovery:", custom.error());
  }
}

void App::setupGUI() {
  const auto gui = cfg_->GUI();
  // With the GUI disabled, api_ stays null, which the destructor allows for.
  if (!gui.Enabled) return;
  if (gui.InsecureAdminAccess) mainLogger().Warnln("Insecure admin access is enabled.");
  cpu_ = newCPUService();
  root_->Add(cpu_);
  connsView_ = connectionsView(*conns_);
  discoveryView_ = std::make_unique<frontView>(discoverer_);
  // The service gets bare pointers to members of the App, which is why the destructor lets go of
  // it before the model, the buffers and the configuration.
  api_ = newAPIService(apiServiceDeps{
      .id = MyID(),
      .cfg = cfg_.get(),
      .httpsCertFile = locs_.Get(locationEnum::httpsCertFile),
      .httpsKeyFile = locs_.Get(locationEnum::httpsKeyFile),
      .csrfTokensFile = locs_.Get(locationEnum::csrfTokens),
      .assetDir = opts_.assetDir,
      .discoveryFile = locs_.Get(locationEnum::discoveryFile),
      .model = model_.get(),
      .defaultSub = eventBuffer_.get(),
      .diskSub = diskEventBuffer_.get(),
      .connections = connsView_.get(),
      .guiErrors = warnings_,
      .systemLog = systemLog_,
      .cpu = cpu_.get(),
      .releases = &processReleases(),
      .installer = &processInstaller(),
      .noUpgrade = readProcessRoles().noUpgradeFromEnv,
      .discoverer = discoveryView_.get(),
  });
  // Subscribed before it is handed to the supervisor, so it is already told of configuration
  // changes when it starts to serve.
  cfg_->Subscribe(api_);
  root_->Add(api_);
  if (!cfg_->Options().StartBrowser || opts_.noBrowser || opts_.qmRestarting) return;
  // Start-up goes on only once the GUI listens, so the browser finds it.
  if (!api_->WaitStarted()) return;
  // The URL is copied into the thread, which touches nothing of the App and so may outlive it once
  // detached.
  std::thread([url = cfg_->GUI().URL()] {
    // Failing, the user opens the GUI by hand.
    (void)openURL(url);
  }).detach();
}

void App::startFolders() {
  // Held for the loop: a commit meanwhile replaces the wrapper's map.
  const auto folders = cfg_->Folders();
  for (const auto& [id, folder] : *folders) {
    // A paused folder only has its root created; the model is not told of it here.
    if (folder.Paused) {
      (void)folder.CreateRoot();
      continue;
    }
    // Added before it is started, because StartFolder is given only the ID. The runners themselves
    // wait until runServices adds the model to the supervisor.
    model_->AddFolder(folder);
    model_->StartFolder(id);
  }
}

void App::logDevices() {
  // Held for the loop: a commit meanwhile replaces the wrapper's map.
  const auto devices = cfg_->Devices();
  for (const auto& [id, device] : *devices) {
    // Devices without a name are left out of the log. A named one with no address list prints
    // "[]".
    if (device.Name.empty()) continue;
    mainLogger().Infof("Device {} is {} at {}", id, base::Quote(device.Name),
                       listText(device.Addresses.value_or(std::vector<std::string>{})));
  }
}

void App::startUsageReporting() {
  const auto& l = mainLogger();
  // A failed save is only a warning, and start-up goes on.
  auto saveOptions = [&](const config::OptionsConfiguration& opts) {
    (void)cfg_->SetOptions(opts);
    if (auto err = cfg_->Save()) l.Warnln("Failed to save config", err);
  };
  const BuildMetadata& build = seams_.build ? *seams_.build : Build();
  if (build.IsCandidate) {
    l.Infoln("Anonymous usage reporting is always enabled for candidate releases.");
    auto opts = cfg_->Options();
    opts.URAccepted = kUsageReportVersion;
    saveOptions(opts);
  }
  // Reads the options again rather than reusing the copy above, so that saving the new ID keeps
  // the URAccepted value a candidate build has just set. The ID is made once; later runs find it
  // saved.
  if (auto opts = cfg_->Options(); opts.URUniqueID.empty()) {
    opts.URUniqueID = rand::String(kUsageReportingIDLength);
    saveOptions(opts);
  }
  usageReporting_ = newUsageReportingService(*cfg_, *model_, usageConnectionsOf(*conns_));
  root_->Add(usageReporting_);
}

void App::startStandbyDetector() {
  if (!cfg_->Options().RestartOnWakeup) return;
  // The thread has its own copy of the context, which the destructor cancels before joining. The
  // restart is only requested through the stop queue, not carried out here.
  standby_ = std::jthread([ctx = loops_.first] {
    standbyMonitor(
        base::RealClock(),
        [&ctx] {
          mainLogger().Infoln("Restarting");
          (void)stopQueue().Send(kExitRestarting, ctx);
        },
        ctx);
  });
}

void App::startAutoUpgrade() {
  const auto& l = mainLogger();
  const BuildMetadata& build = seams_.build ? *seams_.build : Build();
  const bool noUpgrade = readProcessRoles().noUpgradeFromEnv;
  auto opts = cfg_->Options();
  if (build.IsCandidate && !noUpgrade) {
    l.Infoln("Automatic upgrade is always enabled for candidate releases.");
    // Intervals from 1 to 24 hours are kept: 6 stays 6, while 0 and 48 both become 12. The change
    // is saved, so it also shows in the configuration.
    if (opts.AutoUpgradeIntervalH == 0 || opts.AutoUpgradeIntervalH > 24) {
      opts.AutoUpgradeIntervalH = 12;
      (void)cfg_->SetOptions(opts);
      if (auto err = cfg_->Save()) l.Warnln("Failed to save config", err);
    }
  }
  // Tested once, at start: an interval raised from 0 during the run starts no upgrade loop.
  if (opts.AutoUpgradeIntervalH <= 0) return;
  if (noUpgrade) {
    l.Infoln("No automatic upgrades; TWNOUPGRADE environment variable defined.");
    return;
  }
  // A build from source compares older than every release: upgrading it
  // would replace the user's own build with a download.
  if (!build.IsRelease) {
    l.Infoln("Automatic upgrades are off for development builds.");
    return;
  }
  upgrade::ReleaseSource& releases =
      seams_.releases != nullptr ? *seams_.releases : processReleases();
  upgrade::Upgrader& installer =
      seams_.installer != nullptr ? *seams_.installer : processInstaller();
  // The thread captures this reference, not a share in the configuration, so the destructor must
  // join it before resetting cfg_.
  config::Wrapper& cfg = *cfg_;
  autoUpgrade_ =
      std::jthread([&releases, &installer, &cfg, version = build.Version, ctx = loops_.first] {
        autoUpgrade(
            AutoUpgradeDeps{
                .clock = base::RealClock(),
                .bus = events::Default(),
                .releases = releases,
                .installer = installer,
                .settings =
                    [&cfg] {
                      // Reads the options anew on each call, so a changed interval, release URL or
                      // pre-release choice reaches the running loop.
                      auto o = cfg.Options();
                      return AutoUpgradeSettings{o.AutoUpgradeIntervalH, o.ReleasesURL,
                                                 o.UpgradeToPreReleases};
                    },
                .runningVersion = version,
                .post = [](int code, const base::Context& c) { (void)stopQueue().Send(code, c); },
            },
            ctx);
      });
}

}  // namespace tw::tarnwick
