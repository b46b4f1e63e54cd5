// The two background loops of the synchronising process that end it on
// their own: the automatic upgrade loop, which installs a newer release and
// then asks for the upgrade restart, and the standby detector, which asks
// for a restart after the machine slept. Each runs in a thread of its own
// outside the supervisor tree, until it has asked or its context ends.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "events/events.h"
#include "upgrade/upgrade_common.h"
#include "upgrade/upgrade_supported.h"

namespace tw::tarnwick {

// The options the automatic loop reads anew before each check.
struct AutoUpgradeSettings {
  int intervalH = 0;  // autoUpgradeIntervalH
  std::string releasesURL;
  bool upgradeToPre = false;
};

// What the automatic loop works with; everything must outlive the loop.
struct AutoUpgradeDeps {
  base::Clock& clock;
  events::Logger& bus;
  upgrade::ReleaseSource& releases;
  upgrade::Upgrader& installer;
  std::function<AutoUpgradeSettings()> settings;
  std::string runningVersion;
  // Posts an exit code to the stop queue; may block until it is read or
  // the context ends.
  std::function<void(int code, const base::Context& ctx)> post;
};

// Checks at once, then every autoUpgradeIntervalH hours (at least one), and
// at once when a peer of this program one step newer connects. Installs
// only an exactly newer release (never a major-newer one); failures are
// logged and wait for the next check. After an installation it waits a
// minute and posts the upgrade exit code.
void autoUpgrade(const AutoUpgradeDeps& d, const base::Context& ctx);

// Notes the time every 10 seconds; when more than 2 minutes passed between
// two notes (the machine slept: wall time moved, the sleep did not), waits
// a minute and calls restartFn.
void standbyMonitor(base::Clock& clock, const std::function<void()>& restartFn,
                    const base::Context& ctx);

}  // namespace tw::tarnwick
