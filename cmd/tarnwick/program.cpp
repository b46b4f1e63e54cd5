#include "program.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "buildinfo.h"
#include "configstartup.h"
#include "fs/util.h"
#include "generate.h"
#include "logging.h"
#include "monitor.h"
#include "openurl.h"
#include "pmp/pmp.h"
#include "stop.h"
#include "traceback.h"
#include "upgrade.h"
#include "upgrade/releaseclient.h"
#include "upnp/upnp.h"

namespace tw::tarnwick {

namespace {

// -home made absolute: a leading "~" expanded, then a relative path joined
// to the working directory.
base::Result<std::string> absoluteConfDir(const std::string& dir) {
  auto expanded = fs::ExpandTilde(dir);
  if (!expanded) return expanded;
  if (expanded->starts_with("/")) return fs::cleanPath(*expanded);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return base::Fail(base::SysError("getwd", ec.value()));
  return fs::cleanPath(cwd.string() + "/" + *expanded);
}

// Opens the GUI for -browser-only.
void openGUI(const Locations& locs) {
  const auto& l = mainLogger();
  // The configuration is read before the device certificate, so for the
  // empty device ID; a load failure leaves the first configuration.
  auto [cfg, err] = loadOrDefaultConfig(locs.Get(locationEnum::config), protocol::EmptyDeviceID);
  if (cfg == nullptr) l.Fatalln(err);
  if (!cfg->GUI().Enabled) {
    l.Warnln("Browser: GUI is currently disabled");
    return;
  }
  // A failure leaves the user to open the GUI by hand.
  (void)openURL(cfg->GUI().URL());
}

// True when the options ask for a one-shot action rather than a process
// role.
bool runsAction(const RuntimeOptions& o) {
  return o.showVersion || o.showPaths || o.browserOnly || !o.generateDir.empty() || o.doUpgrade ||
         o.doUpgradeCheck || o.resetDatabase;
}

}  // namespace

const base::Time& StartTime() {
  static const base::Time t = base::RealClock().Now();
  return t;
}

void resetDB(const Locations& locs) {
  std::error_code ec;
  std::filesystem::remove_all(locs.Get(locationEnum::database), ec);
}

int Main(int argc, char** argv) {
  // Before any thread starts, so that every thread of the synchronising
  // process leaves these signals to its signal thread.
  blockStopSignals();
  // Initialisation: nothing here writes to disk.
  const auto& l = mainLogger();
  httpLogger();
  StartTime();
  auto locs = Locations::FromEnvironment();
  if (!locs) l.Fatalln(locs.error());
  const BuildMetadata& build = Build();
  if (auto err = checkVersion(build.Version)) l.Fatalln(err);
  upgrade::SetRunningVersion(build.Version);
  // The port-mapping service's providers of NAT devices.
  pmp::Register();
  upnp::Register();
  const ProcessRoles roles = readProcessRoles();
  setupCrashOutput();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parseCommandLineOptions(args, defaultRuntimeOptions());
  if (!parsed) {
    std::fputs(parsed.error().stderrText.c_str(), stderr);
    return parsed.error().code;
  }
  RuntimeOptions opts = std::move(*parsed);
  // Only the synchronising process leaves these signals to its signal
  // thread; the one-shot actions and the monitor take them as usual.
  if (runsAction(opts) || !(roles.innerProcess || opts.noRestart)) unblockStopSignals();

  logger::DefaultLogger().SetFlags(opts.logFlags);
  if (!opts.guiAddress.empty()) ::setenv("TWGUIADDRESS", opts.guiAddress.c_str(), 1);
  if (opts.noRestart && !opts.logFile.empty() && opts.logFile != "-") {
    l.Fatalln("-logfile may not be used with -no-restart or TWNORESTART");
  }
  if (!opts.confDir.empty()) {
    auto dir = absoluteConfDir(opts.confDir);
    if (!dir) l.Fatalln(dir.error());
    locs->SetBaseDir(kConfigBaseDir, *dir);
  }
  if (auto err = locs->expandLocations()) l.Fatalln(err);
  if (opts.logFile.empty()) opts.logFile = locs->Get(locationEnum::logFile);
  if (opts.assetDir.empty()) opts.assetDir = locs->Get(locationEnum::GUIAssets);

  if (opts.showVersion) {
    std::printf("%s\n", build.LongVersion.c_str());
    return 0;
  }
  if (opts.showPaths) {
    std::fputs(showPaths(opts, *locs).c_str(), stdout);
    return 0;
  }
  if (opts.browserOnly) {
    openGUI(*locs);
    return 0;
  }
  if (!opts.generateDir.empty()) {
    if (auto err = generate(opts.generateDir)) l.Fatalln(err);
    return 0;
  }

  if (auto err = ensureDir(locs->BaseDir(kConfigBaseDir), 0700)) l.Fatalln(err);
  if (opts.doUpgradeCheck || opts.doUpgrade) {
    const UpgradeActionDeps deps{processReleases(), processInstaller(), build.Version};
    if (opts.doUpgradeCheck) {
      checkUpgrade(*locs, deps);
      return 0;
    }
    // Upgrades switched off in the environment: not even a request.
    if (roles.noUpgradeFromEnv) l.Fatalln("Upgrade:", upgrade::ErrUpgradeUnsupported);
    performUpgrade(*locs, checkUpgrade(*locs, deps), deps);
    return 0;
  }
  if (opts.resetDatabase) {
    resetDB(*locs);
    return 0;
  }
  if (roles.innerProcess || opts.noRestart) tarnwickMain(opts, *locs);
  monitorMain(opts, *locs, std::vector<std::string>(argv, argv + argc));
  return 0;
}

}  // namespace tw::tarnwick
