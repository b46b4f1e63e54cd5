/*
 * Builds the usage report as one JSON document and posts it, once a day while a supervised loop
 * runs. reportData works from one copy of the configuration, writes the base members, adds the
 * version-3 members and lets the model's statistics overwrite last; encodeReport turns the result
 * into the request body. In the service, Serve owns a timer and a one-slot channel, tick checks
 * whether reporting is accepted, and send builds and posts. CommitConfiguration and Stop run on
 * other threads and reach a running Serve through the channel and the cancel function that mu_
 * guards.
 */
#include "usage_report.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/platform.h"
#include "buildinfo.h"
#include "connections/service.h"
#include "httpclient/client.h"
#include "logging.h"
#include "model/restview.h"
#include "net/addr.h"
#include "options.h"
#include "osutil/memstats.h"
#include "program.h"
#include "scanner/cpubench.h"
#include "util/json.h"

namespace tw::tarnwick {

namespace {

using nlohmann::json;

// The two hashing measurements of a report.
constexpr int kReportBenchPasses = 5;
constexpr base::Duration kReportBenchPassDuration = base::Milliseconds(125);

// A certificate name other than these is a custom one.
constexpr std::string_view kDefaultCertName = "tarnwick";
// Option values that count as not customised.
constexpr std::string_view kDefaultFolderPath = "~";
// Compared for inequality, so 9 and 11 both count as custom.
constexpr int kDefaultTempIndexMinBlocks = 10;
constexpr int kDefaultKeepTemporariesH = 24;
// Compared after negative thresholds have been counted as alwaysWeakHash, so it decides for 0 and
// above.
constexpr int kDefaultWeakHashThresholdPct = 25;

constexpr std::string_view kReportContentType = "application/json";

// Divides with truncation, 1.5 MiB giving 1. Callers therefore add up bytes first and convert
// once: folders of 1.5 and 2.5 MiB give 4, where converting each would give 1 + 2 = 3.
int64_t toMiB(int64_t bytes) { return bytes / 1024 / 1024; }

// A list in ascending order; an empty one is written as null.
json sortedOrNull(std::vector<int> v) {
  // An empty vector would turn into [] instead of null.
  if (v.empty()) return nullptr;
  std::sort(v.begin(), v.end());
  return v;
}

// Counts one more under the key. Indexing a JSON object with an unknown key inserts null, which
// becomes 1 here; a key preset to 0 also goes to 1. Presetting thus decides only whether a key
// shows up when nothing was counted.
void increment(json& obj, const std::string& key) {
  auto& n = obj[key];
  n = n.is_null() ? 1 : n.get<int64_t>() + 1;
}

std::string_view compressionKey(protocol::Compression c) {
  switch (c) {
    case protocol::CompressAlways:
      return "compressAlways";
    case protocol::CompressMetadata:
      return "compressMetadata";
    case protocol::CompressNever:
      return "compressNever";
  }
  // Reached by a value outside the cases above. The caller skips the empty key, so such a device
  // is counted under no compression.
  return "";
}

// The GUI address as a TCP address: its IP, when the host resolves and the
// port is a port number (or empty).
std::optional<net::IP> resolveTCP(const std::string& address, const reportFigures& figures) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return std::nullopt;
  const auto& [host, port] = *hp;
  if (!port.empty()) {
    unsigned n = 0;
    // from_chars takes no sign or leading blank for an unsigned number and stops at the first
    // other character, hence the check that it consumed the whole text. "80a" ends early, "http"
    // and "-1" do not parse, and 65536 parses but is over the limit.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n > 65535) return std::nullopt;
  }
  // An empty host listens everywhere but names no address.
  if (host.empty()) return std::nullopt;
  // Goes through the figures so that tests can answer without a name lookup.
  return figures.resolve(host);
}

// Gives the GUI flags as the numbers 0 and 1, not booleans. Each key is preset, so the shape of
// the object is the same whether the GUI is on or off.
json guiStats(const config::GUIConfiguration& gui, const reportFigures& figures) {
  json s = {{"enabled", 0},
            {"useTLS", 0},
            {"useAuth", 0},
            {"insecureAdminAccess", 0},
            {"debugging", 0},
            {"insecureSkipHostCheck", 0},
            {"insecureAllowFrameLoading", 0},
            {"listenLocal", 0},
            {"listenUnspecified", 0},
            {"theme", json::object()}};
  // A disabled GUI reports zeros and an empty theme object, even when TLS, a login or a theme is
  // configured.
  if (!gui.Enabled) return s;
  s["enabled"] = 1;
  s["useTLS"] = gui.UseTLS() ? 1 : 0;
  // A user without a password, or a password without a user, does not count as authentication.
  s["useAuth"] = !gui.User.empty() && !gui.Password.empty() ? 1 : 0;
  s["insecureAdminAccess"] = gui.InsecureAdminAccess ? 1 : 0;
  s["debugging"] = gui.Debugging ? 1 : 0;
  s["insecureSkipHostCheck"] = gui.InsecureSkipHostCheck ? 1 : 0;
  s["insecureAllowFrameLoading"] = gui.InsecureAllowFrameLoading ? 1 : 0;
  if (auto ip = resolveTCP(gui.Address(), figures)) {
    if (ip->IsLoopback()) {
      s["listenLocal"] = 1;
    } else if (ip->IsUnspecified()) {
      s["listenUnspecified"] = 1;
    }
  }
  // The configured theme name itself becomes the member name, so it can hold characters that
  // encodeReport has to escape.
  s["theme"][gui.Theme] = 1;
  return s;
}

// Writes the members that start with version 3 into the document. The folders are the map
// reportData made from its own configuration copy, so both folder sections count the same set.
void addVersion3(json& doc, const config::OptionsConfiguration& opts,
                 const config::FolderMap& folders, const config::GUIConfiguration& gui,
                 const usageConnections& conns, const reportFigures& figures) {
  // Whole seconds, rounded down: 3600.999 s is reported as 3600.
  doc["uptime"] = figures.uptime().Nanoseconds() / base::Seconds(1).Nanoseconds();
  doc["natType"] = conns.NATType();
  // An unset list and an empty one both give false.
  doc["alwaysLocalNets"] = !opts.AlwaysLocalNets.value_or(std::vector<std::string>{}).empty();
  doc["cacheIgnoredFiles"] = opts.CacheIgnoredFiles;
  doc["overwriteRemoteDeviceNames"] = opts.OverwriteRemoteDevNames;
  // An interval of 0 still counts as enabled; negative values turn the emitter off.
  doc["progressEmitterEnabled"] = opts.ProgressUpdateIntervalS > -1;
  doc["customDefaultFolderPath"] = opts.DefaultFolderPath != kDefaultFolderPath;
  doc["customTrafficClass"] = opts.TrafficClass != 0;
  doc["customTempIndexMinBlocks"] = opts.TempIndexMinBlocks != kDefaultTempIndexMinBlocks;
  doc["temporariesDisabled"] = opts.KeepTemporariesH == 0;
  // Keeping temporaries for 0 hours sets this as well as temporariesDisabled, since 0 differs from
  // the default of 24.
  doc["temporariesCustom"] = opts.KeepTemporariesH != kDefaultKeepTemporariesH;
  doc["limitBandwidthInLan"] = opts.LimitBandwidthInLan;
  doc["customReleaseURL"] = opts.ReleasesURL != config::kDefaultReleasesURL;
  doc["restartOnWakeup"] = opts.RestartOnWakeup;

  // These keys appear with 0 even without folders, while pullOrder and filesystemType below hold
  // only the keys that were met.
  json uses = {
      {"scanProgressDisabled", 0}, {"conflictsDisabled", 0},       {"conflictsUnlimited", 0},
      {"conflictsOther", 0},       {"disableSparseFiles", 0},      {"disableTempIndexes", 0},
      {"alwaysWeakHash", 0},       {"customWeakHashThreshold", 0}, {"fsWatcherEnabled", 0}};
  json pullOrder = json::object();
  json fsType = json::object();
  std::vector<int> delays;
  for (const auto& [id, f] : folders) {
    if (f.ScanProgressIntervalS < 0) increment(uses, "scanProgressDisabled");
    // The three conflict tests exclude each other and cover every value, so their counts add up to
    // the number of folders.
    if (f.MaxConflicts == 0) increment(uses, "conflictsDisabled");
    if (f.MaxConflicts < 0) increment(uses, "conflictsUnlimited");
    if (f.MaxConflicts > 0) increment(uses, "conflictsOther");
    if (f.DisableSparseFiles) increment(uses, "disableSparseFiles");
    if (f.DisableTempIndexes) increment(uses, "disableTempIndexes");
    // Negative thresholds must be taken out first: -1 also differs from 25 and would otherwise be
    // counted as custom too.
    if (f.WeakHashThresholdPct < 0) {
      increment(uses, "alwaysWeakHash");
    } else if (f.WeakHashThresholdPct != kDefaultWeakHashThresholdPct) {
      increment(uses, "customWeakHashThreshold");
    }
    if (f.FSWatcherEnabled) increment(uses, "fsWatcherEnabled");
    increment(pullOrder, std::string(config::String(f.Order)));
    increment(fsType, f.FilesystemType == fs::FilesystemTypeBasic ? "basic" : "unknown");
    // Taken from every folder, whether or not its watcher is enabled.
    delays.push_back(f.FSWatcherDelayS);
  }
  uses["pullOrder"] = std::move(pullOrder);
  uses["filesystemType"] = std::move(fsType);
  uses["fsWatcherDelays"] = sortedOrNull(std::move(delays));
  doc["folderUsesV3"] = std::move(uses);
  doc["guiStats"] = guiStats(gui, figures);
}

class serviceConnections final : public usageConnections {
 public:
  explicit serviceConnections(const connections::Service& svc) : svc_(svc) {}
  std::string NATType() const override { return svc_.NATType(); }

 private:
  const connections::Service& svc_;
};

}  // namespace

std::unique_ptr<usageConnections> usageConnectionsOf(const connections::Service& svc) {
  return std::make_unique<serviceConnections>(svc);
}

const reportFigures& processFigures() {
  // Made on the first call and kept until the program ends, so the service can hold a reference to
  // it. The version strings are fixed then, while the functions measure anew at each call. sysconf
  // returns -1 on failure, which the lower bound of 1 turns into one CPU.
  static const reportFigures figures{
      .cpuBench = [](int passes, base::Duration d,
                     bool weak) { return scanner::cpuBench(passes, d, weak); },
      .memorySize = [] { return memorySize(); },
      .memoryObtained = [] { return osutil::ReadMemoryFigures().obtainedBytes; },
      .numCPU = [] { return static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN))); },
      .uptime = [] { return base::RealClock().Since(StartTime()); },
      .resolve = [](std::string_view host) { return net::ResolveIP(host); },
      .noUpgrade = [] { return envSet("TWNOUPGRADE"); },
      .version = Build().Version,
      .longVersion = Build().LongVersion,
      .platform = std::string(base::kOS) + "-" + std::string(base::Arch()),
  };
  return figures;
}

json reportData(const config::Wrapper& cfg, model::modelIntf& m, const usageConnections& conns,
                int version, bool preview, const reportFigures& figures) {
  // One document throughout, should the configuration change meanwhile.
  const config::Configuration c = cfg.RawCopy();
  const auto& opts = c.Options;
  config::FolderMap folders;
  for (const auto& f : c.Folders.value_or(std::vector<config::FolderConfiguration>{})) {
    // Should an ID occur twice, the later entry replaces the earlier one and the folder counts
    // once in all figures below.
    folders.insert_or_assign(f.ID, f);
  }
  const config::DeviceMap devices = c.DeviceMap();

  json doc = json::object();
  doc["urVersion"] = version;
  doc["uniqueID"] = opts.URUniqueID;
  doc["version"] = figures.version;
  doc["longVersion"] = figures.longVersion;
  doc["platform"] = figures.platform;
  doc["numFolders"] = folders.size();
  doc["numDevices"] = devices.size();

  int64_t totFiles = 0, maxFiles = 0, totBytes = 0, maxBytes = 0;
  for (const auto& [id, f] : folders) {
    const auto global = m.GlobalSize(id);
    totFiles += global.Files;
    maxFiles = std::max<int64_t>(maxFiles, global.Files);
    totBytes += global.Bytes;
    // Tracked apart from maxFiles, so the two maxima can come from different folders: one with 3
    // files of 1.5 MiB in all and one with a single file of 2.5 MiB give 3 files and 2 MiB.
    maxBytes = std::max(maxBytes, global.Bytes);
  }
  doc["totFiles"] = totFiles;
  doc["folderMaxFiles"] = maxFiles;
  doc["totMiB"] = toMiB(totBytes);
  doc["folderMaxMiB"] = toMiB(maxBytes);

  doc["memoryUsageMiB"] = figures.memoryObtained() >> 20;
  doc["sha256Perf"] = figures.cpuBench(kReportBenchPasses, kReportBenchPassDuration, false);
  doc["hashPerf"] = figures.cpuBench(kReportBenchPasses, kReportBenchPassDuration, true);
  // A failed read leaves the member out of the document instead of reporting 0.
  if (auto mem = figures.memorySize()) doc["memorySize"] = toMiB(*mem);
  doc["numCPU"] = figures.numCPU();

  json folderUses = {
      {"sendonly", 0},           {"sendreceive", 0},         {"ignorePerms", 0},
      {"ignoreDelete", 0},       {"autoNormalize", 0},       {"simpleVersioning", 0},
      {"externalVersioning", 0}, {"staggeredVersioning", 0}, {"trashcanVersioning", 0}};
  std::vector<int> rescans;
  for (const auto& [id, f] : folders) {
    rescans.push_back(f.RescanIntervalS);
    if (f.Type == config::FolderType::kSendReceive) increment(folderUses, "sendreceive");
    if (f.Type == config::FolderType::kSendOnly) increment(folderUses, "sendonly");
    if (f.IgnorePerms) increment(folderUses, "ignorePerms");
    if (f.IgnoreDelete) increment(folderUses, "ignoreDelete");
    if (f.AutoNormalize) increment(folderUses, "autoNormalize");
    // The member name is built from the configured text, so a type "foo" adds a new key
    // "fooVersioning" beside the preset ones.
    if (!f.Versioning.Type.empty()) increment(folderUses, f.Versioning.Type + "Versioning");
  }
  doc["folderUses"] = std::move(folderUses);
  doc["rescanIntvs"] = sortedOrNull(std::move(rescans));

  json deviceUses = {{"introducer", 0},       {"customCertName", 0}, {"compressAlways", 0},
                     {"compressMetadata", 0}, {"compressNever", 0},  {"dynamicAddr", 0},
                     {"staticAddr", 0}};
  for (const auto& [id, d] : devices) {
    if (d.Introducer) increment(deviceUses, "introducer");
    if (!d.CertName.empty() && d.CertName != kDefaultCertName) {
      increment(deviceUses, "customCertName");
    }
    if (auto key = compressionKey(d.Compression); !key.empty()) {
      increment(deviceUses, std::string(key));
    }
    // Counts addresses, not devices: one device with two static addresses and "dynamic" adds 2 and
    // 1. An unset list adds nothing.
    for (const auto& addr : d.Addresses.value_or(std::vector<std::string>{})) {
      increment(deviceUses, addr == "dynamic" ? "dynamicAddr" : "staticAddr");
    }
  }
  doc["deviceUses"] = std::move(deviceUses);

  int defaultDiscovery = 0, otherDiscovery = 0;
  for (const auto& s : opts.GlobalAnnServers.value_or(std::vector<std::string>{})) {
    if (s == "default" || s == "default-v4" || s == "default-v6") {
      defaultDiscovery++;
    } else {
      otherDiscovery++;
    }
  }
  doc["announce"] = {{"globalEnabled", opts.GlobalAnnEnabled},
                     {"localEnabled", opts.LocalAnnEnabled},
                     {"defaultServersDNS", defaultDiscovery},
                     {"defaultServersIP", 0},
                     {"otherServers", otherDiscovery}};

  int defaultRelays = 0, otherRelays = 0;
  for (const auto& addr : config::ListenAddresses(opts)) {
    // The exact match comes before the prefixes, so the built-in pool cannot be counted as another
    // relay even if its address starts with one of them. Addresses matching neither branch, such
    // as tcp ones, are not counted.
    if (addr == config::kDefaultRelayPool) {
      defaultRelays++;
    } else if (addr.starts_with("relay://") || addr.starts_with("dynamic+http")) {
      otherRelays++;
    }
  }
  doc["relays"] = {{"defaultServers", defaultRelays},
                   {"otherServers", otherRelays},
                   {"enabled", defaultRelays + otherRelays > 0}};

  // Read once and applied to the three members below, each narrower than the one before:
  // pre-releases need automatic upgrades, and those need upgrades at all.
  const bool upgrades = !figures.noUpgrade();
  doc["usesRateLimit"] = opts.MaxRecvKbps > 0 || opts.MaxSendKbps > 0;
  doc["upgradeAllowedManual"] = upgrades;
  doc["upgradeAllowedAuto"] = upgrades && opts.AutoUpgradeIntervalH > 0;
  doc["upgradeAllowedPre"] = upgrades && opts.AutoUpgradeIntervalH > 0 && opts.UpgradeToPreReleases;

  if (version >= 3) addVersion3(doc, opts, folders, c.GUI, conns, figures);

  // The model is asked for every version and decides itself what to add. A result that is not an
  // object, such as null, adds nothing.
  json stats = m.UsageReportingStats(version, preview);
  if (stats.is_object()) {
    for (auto& [key, value] : stats.items()) doc[key] = std::move(value);
  }
  return doc;
}

std::string encodeReport(const json& doc) { return util::MarshalJSON(doc) + "\n"; }

// ---- The service ----

usageReportingService::usageReportingService(config::Wrapper& cfg, model::modelIntf& m,
                                             std::unique_ptr<usageConnections> conns,
                                             usageReportingOptions opts)
    : cfg_(cfg),
      model_(m),
      conns_(std::move(conns)),
      clock_(opts.clock ? *opts.clock : base::RealClock()),
      figures_(opts.figures ? *opts.figures : processFigures()),
      postTimeout_(opts.postTimeout) {}

// Waits, reports and waits again until the context ends. Reports run on this thread, so a request
// made during one stays in the channel and is served right after it.
base::Error usageReportingService::Serve(const base::Context& ctx) {
  auto [sctx, cancel] = base::WithCancel(ctx);
  // Shared so that a CommitConfiguration that has already copied the pointer can still send to the
  // channel after this run has dropped it.
  auto force = std::make_shared<base::Chan<base::Unit>>(1);
  {
    std::lock_guard lk(mu_);
    forceRun_ = force;
    stop_ = cancel;
  }

  // The delay is read once here; a later change of it affects the next Serve.
  auto timer = clock_.NewTimer(base::Seconds(cfg_.Options().URInitialDelayS));
  // Select gives the index of the ready entry, so 0 is the ended context; a request and the timer
  // share the loop body.
  while (base::Select(sctx.OnDone(), force->OnRecv(), timer.C().OnRecv()) != 0) {
    // A force-run and the timer both run a report now; the next one is due
    // a day after this expiry either way, however long this one takes.
    timer.Stop();
    (void)timer.C().TryRecv();
    // The timer has been stopped and drained before this. Otherwise an expiry arriving together
    // with a request would stay in the channel and start a second report at once.
    timer.Reset(kReportInterval);
    tick(sctx);
  }

  {
    // From here on Stop does nothing and configuration changes request nothing, until another
    // Serve sets the two again.
    std::lock_guard lk(mu_);
    forceRun_.reset();
    stop_ = nullptr;
  }
  cancel();
  return {};
}

void usageReportingService::Stop() {
  std::function<void()> stop;
  {
    // The function is copied under the lock and called after it is released, so whatever the
    // cancellation sets off does not run with mu_ held. Stop does not wait for Serve to return.
    std::lock_guard lk(mu_);
    stop = stop_;
  }
  if (stop) stop();
}

bool usageReportingService::CommitConfiguration(const config::Configuration& from,
                                                const config::Configuration& to) {
  const auto& a = from.Options;
  const auto& b = to.Options;
  // Other options do not ask for a report. Withdrawing acceptance does pass this test and wakes
  // the loop, but tick then sends nothing.
  if (a.URAccepted == b.URAccepted && a.URUniqueID == b.URUniqueID && a.URURL == b.URURL) {
    return true;
  }
  std::shared_ptr<base::Chan<base::Unit>> force;
  {
    std::lock_guard lk(mu_);
    force = forceRun_;
  }
  // A request already pending covers this one.
  if (force) (void)force->TrySend(base::Unit{});
  return true;
}

void usageReportingService::tick(const base::Context& ctx) {
  // One copy serves the check, the post and the log line, so the version checked is the version
  // sent.
  const auto opts = cfg_.Options();
  if (opts.URAccepted <= 1) return;
  if (auto err = send(ctx, opts)) {
    // A post cut short by the service's stop is no failure to report.
    if (!ctx.Done()) mainLogger().Infoln("Usage report:", err);
    // There is no retry; the next attempt comes with the timer or a configuration change.
    return;
  }
  mainLogger().Infof("Sent usage report (version {})", opts.URAccepted);
}

// Posts without looking at whether reporting is accepted; that check is made in tick alone.
base::Error usageReportingService::sendUsageReport(const base::Context& ctx) {
  return send(ctx, cfg_.Options());
}

base::Error usageReportingService::send(const base::Context& ctx,
                                        const config::OptionsConfiguration& opts) {
  // Takes no context, so a stop during the benchmarks is noticed only when the post begins. With
  // the preview flag false, the model starts its block counts again as the document is built.
  const json doc = reportData(cfg_, model_, *conns_, opts.URAccepted, false, figures_);
  // A client for this one request: proxies from the environment, the
  // collector verified unless the user chose otherwise, and one time limit
  // for all of it.
  httpclient::Client client({
      .connectTimeout = postTimeout_,
      .timeout = postTimeout_,
      .insecure = opts.URPostInsecurely,
  });
  httpclient::Request req;
  req.method = "POST";
  req.url = opts.URURL;
  req.headers = {{"Content-Type", std::string(kReportContentType)}};
  req.body = encodeReport(doc);
  req.ctx = ctx;
  // The answer is not looked at; reading it into nothing keeps a large one
  // from costing memory or failing the report.
  req.bodySink = [](std::span<const char>) { return base::Error(); };
  auto resp = client.Do(req);
  return resp ? base::Error() : resp.error();
}

std::shared_ptr<usageReportingService> newUsageReportingService(
    config::Wrapper& cfg, model::modelIntf& m, std::unique_ptr<usageConnections> conns,
    usageReportingOptions opts) {
  // The service must already be held by a shared pointer when it subscribes, which is why this is
  // done here and not in its constructor.
  auto svc = std::make_shared<usageReportingService>(cfg, m, std::move(conns), std::move(opts));
  cfg.Subscribe(svc);
  return svc;
}

}  // namespace tw::tarnwick
