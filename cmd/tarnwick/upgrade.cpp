/*
 * Carries out an upgrade asked for on the command line. The configuration supplies the release
 * listing's address and, when needed, the GUI's address and API key. A release that passes the
 * version check is meant for performUpgrade, which uses opening the database as its test for a
 * running copy: if it opens, the installer runs here; if not, the request goes over REST. Most
 * failures end the process at the spot, while upgradeViaRest returns its own errors to its caller.
 */
#include "upgrade.h"

#include <cstdlib>

#include "base/quote.h"
#include "configstartup.h"
#include "db/leveldb_dbinstance.h"
#include "httpclient/client.h"
#include "logging.h"
#include "stop.h"
#include "tlsutil/certificate.h"
#include "upgrade/releaseclient.h"
#include "versioncmp/compare.h"

namespace tw::tarnwick {

namespace {

// The running copy answers at once; the upgrade itself runs after the answer.
constexpr base::Duration kUpgradeViaRestTimeout = base::Seconds(60);
constexpr std::string_view kUpgradePath = "rest/system/upgrade";

// An error is fatal only when no configuration came with it; one returned beside a usable
// configuration is dropped.
std::unique_ptr<config::Wrapper> loadActionConfig(const Locations& locs) {
  auto [cfg, err] = loadOrDefaultConfig(locs.Get(locationEnum::config), protocol::EmptyDeviceID);
  if (cfg == nullptr) mainLogger().Fatalln(err);
  // A structured binding is not moved from implicitly on return, and a unique_ptr cannot be
  // copied, so the move must be spelled out.
  return std::move(cfg);
}

// The GUI's URL path joined with the upgrade endpoint.
std::string upgradeURL(const std::string& guiURL) {
  std::string url = guiURL;
  // Avoids a doubled or missing slash: paths "/gui" and "/gui/" both give
  // "/gui/rest/system/upgrade".
  if (!url.ends_with('/')) url += '/';
  return url + std::string(kUpgradePath);
}

}  // namespace

upgrade::ReleaseSource& processReleases() {
  // Made on the first call and never deleted, so the reference stays valid even while static
  // objects are destroyed at exit.
  static upgrade::FetchingReleaseSource* s =
      new upgrade::FetchingReleaseSource(upgrade::ReleaseFetcher());
  return *s;
}

upgrade::Upgrader& processInstaller() { return upgrade::DefaultInstaller(); }

upgrade::Release checkUpgrade(const Locations& locs, const UpgradeActionDeps& d) {
  const auto& l = mainLogger();
  const auto opts = loadActionConfig(locs)->Options();
  auto rel = d.releases.Latest(opts.ReleasesURL, d.runningVersion, opts.UpgradeToPreReleases);
  if (!rel) l.Fatalln("Upgrade:", rel.error());
  // An equal version is no upgrade either: running v1.2.0 with v1.2.0 as latest ends the process
  // here.
  if (versioncmp::CompareVersions(rel->Tag, d.runningVersion) <= 0) {
    l.Infof("No upgrade available (current {} >= latest {}).", base::Quote(d.runningVersion),
            base::Quote(rel->Tag));
    std::exit(kExitNoUpgradeAvailable);
  }
  l.Infof("Upgrade available (current {} < latest {})", base::Quote(d.runningVersion),
          base::Quote(rel->Tag));
  return *rel;
}

void performUpgrade(const Locations& locs, const upgrade::Release& rel,
                    const UpgradeActionDeps& d) {
  const auto& l = mainLogger();
  // Held until the process ends, so no copy starts on the database meanwhile.
  static std::unique_ptr<db::Instance> heldDB;
  auto db = db::Open(locs.Get(locationEnum::database));
  // Whatever the reason the open failed, the request goes to the running copy.
  if (!db) {
    l.Infoln("Attempting upgrade through running tarnwick...");
    if (auto err = upgradeViaRest(locs)) l.Fatalln("Upgrade:", err);
    l.Infoln("tarnwick upgrading");
    std::exit(kExitUpgrading);
  }
  heldDB = std::move(*db);
  if (auto err = d.installer.To(rel)) l.Fatalln("Upgrade:", err);
  l.Infof("Upgraded to {}", base::Quote(rel.Tag));
}

base::Error upgradeViaRest(const Locations& locs) {
  const auto gui = loadActionConfig(locs)->GUI();
  const std::string url = upgradeURL(gui.URL());

  httpclient::Options opts{.timeout = kUpgradeViaRestTimeout};
  if (gui.UseTLS()) {
    // Only the GUI's own certificate is accepted; its name need not match
    // the loopback address it is reached at.
    auto own = tlsutil::LoadX509KeyPair(locs.Get(locationEnum::httpsCertFile),
                                        locs.Get(locationEnum::httpsKeyFile));
    if (!own) return own.error();
    // With the usual verification off, peerCheck alone ties the connection to the GUI, so the two
    // settings belong together.
    opts.insecure = true;
    opts.peerCheck = [leaf = own->Leaf()](const std::vector<net::Certificate>& chain) {
      if (chain.empty() || chain.front() != leaf) {
        return base::NewError("certificate is not the GUI's own");
      }
      return base::Error();
    };
  }
  const httpclient::Client client(std::move(opts));
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("X-API-Key", gui.APIKey);
  auto resp = client.Do(req);
  if (!resp) return resp.error();
  if (resp->statusCode == 200) return {};
  // The text ends up in a one-line log message, so trailing line ends go: "forbidden\n" becomes
  // "forbidden".
  std::string text = resp->body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return base::NewError(text);
}

}  // namespace tw::tarnwick
