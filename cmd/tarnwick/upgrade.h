// The upgrade actions of the command line: `upgrade-check` finds out
// whether a newer release exists, `upgrade` installs it, or asks the
// running copy that holds the database to do so through its REST API. Both
// end the process with the codes of the upgrade (0 done, 1 failed, 2 no
// upgrade available, 4 upgrading through the running copy). Called on the
// main thread of a one-shot action.
#pragma once

#include <string>

#include "base/error.h"
#include "locations.h"
#include "upgrade/upgrade_common.h"
#include "upgrade/upgrade_supported.h"

namespace tw::tarnwick {

// The process's release source and installer (one upgrade lock).
upgrade::ReleaseSource& processReleases();
upgrade::Upgrader& processInstaller();

struct UpgradeActionDeps {
  upgrade::ReleaseSource& releases;
  upgrade::Upgrader& installer;
  std::string runningVersion;
};

// The latest release when it is newer than the running version ("Upgrade
// available ..."); otherwise ends the process with 2 ("No upgrade
// available ..."). A failure to find one is fatal ("Upgrade: ...").
upgrade::Release checkUpgrade(const Locations& locs, const UpgradeActionDeps& d);

// Installs rel when the database can be opened ("Upgraded to %q"); when
// another copy holds it, asks that copy to upgrade and ends the process
// with 4. Failures are fatal ("Upgrade: ...").
void performUpgrade(const Locations& locs, const upgrade::Release& rel, const UpgradeActionDeps& d);

// Asks the running copy, at its GUI address with its API key, to upgrade
// itself. Success only for status 200; another status gives its body text.
base::Error upgradeViaRest(const Locations& locs);

}  // namespace tw::tarnwick
