/*
 * Watches for two reasons to restart: a newer release and a long pause of the machine. autoUpgrade
 * waits on its context, a timer and peer connections at once, and goes back to that wait until an
 * installation succeeds. standbyMonitor compares clock readings around short sleeps. Both then
 * wait out the same restart delay, and ask for nothing if the context ends meanwhile.
 */
#include "upgradeloops.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/select.h"
#include "logging.h"
#include "stop.h"
#include "versioncmp/compare.h"

namespace tw::tarnwick {

namespace {

constexpr base::Duration kMinCheckInterval = base::Hours(1);
constexpr base::Duration kRestartDelay = base::Minutes(1);
constexpr base::Duration kStandbyStep = base::Seconds(10);
// A step of kStandbyStep that took longer than this was a sleep of the machine.
constexpr base::Duration kStandbyThreshold = base::Minutes(2);

// True when the connected peer runs this program one step newer than we do;
// logs why a check follows.
bool newerPeer(const events::Event& ev, const std::string& runningVersion) {
  if (ev.Data == nullptr || !ev.Data->is_object()) return false;
  const auto& data = *ev.Data;
  for (const auto& [k, v] : data.items()) {
    // Reading a field of another type as a string would throw in the JSON library, so an event
    // with a number as its "id" is passed over whole.
    if (!v.is_string()) return false;
  }
  auto text = [&](const char* key) { return data.value(key, std::string()); };
  if (text("clientName") != "tarnwick") return false;
  const std::string remote = text("clientVersion");
  // For a running v1.2.0, a peer with v1.3.0 passes and one with v2.0.0 does not.
  if (versioncmp::CompareVersions(remote, runningVersion) != versioncmp::Newer) return false;
  mainLogger().Infof(
      "Connected to device {} with a newer version (current {} < remote {}). Checking for "
      "upgrades.",
      text("id"), base::Quote(runningVersion), base::Quote(remote));
  return true;
}

}  // namespace

void autoUpgrade(const AutoUpgradeDeps& d, const base::Context& ctx) {
  const auto& l = mainLogger();
  // A zero duration is due at once, which makes the first check immediate.
  base::Timer timer = d.clock.NewTimer(base::Duration());
  auto sub = d.bus.Subscribe(events::kDeviceConnected);
  // The exchange leaves sub null, so a second call does nothing.
  auto unsubscribe = [&] {
    if (sub != nullptr) d.bus.Unsubscribe(std::exchange(sub, nullptr));
  };
  for (;;) {
    events::Event ev;
    bool ok = false;
    const int hit = base::Select(ctx.OnDone(), timer.C().OnRecv(), sub->C().OnRecv(&ev, &ok));
    if (hit == 0 || (hit == 2 && !ok)) break;
    // The timer is left alone, so peers that come and go cannot put off the next check.
    if (hit == 2 && !newerPeer(ev, d.runningVersion)) continue;

    const AutoUpgradeSettings s = d.settings();
    // An interval of 0 becomes one hour; 3 stays three.
    const base::Duration interval = std::max(kMinCheckInterval, base::Hours(s.intervalH));
    auto rel = d.releases.Latest(s.releasesURL, d.runningVersion, s.upgradeToPre);
    if (!rel) {
      l.Infoln("Automatic upgrade:", rel.error());
      // Each path back to the wait after a check must set the timer again, or only a newer peer
      // could start another check.
      timer.Reset(interval);
      continue;
    }
    // Equal, older and major-newer releases are never installed on their own.
    if (versioncmp::CompareVersions(rel->Tag, d.runningVersion) != versioncmp::Newer) {
      timer.Reset(interval);
      continue;
    }
    l.Infof("Automatic upgrade (current {} < latest {})", base::Quote(d.runningVersion),
            base::Quote(rel->Tag));
    if (auto err = d.installer.To(*rel)) {
      l.Warnln("Automatic upgrade:", err);
      timer.Reset(interval);
      continue;
    }
    // Done before the delay, since nothing reads the events from here on.
    unsubscribe();
    l.Warnf("Automatically upgraded to version {}. Restarting in 1 minute.", base::Quote(rel->Tag));
    if (d.clock.Sleep(kRestartDelay, ctx)) d.post(kExitUpgrading, ctx);
    return;
  }
  unsubscribe();
}

void standbyMonitor(base::Clock& clock, const std::function<void()>& restartFn,
                    const base::Context& ctx) {
  for (;;) {
    const base::Time noted = clock.Now();
    if (!clock.Sleep(kStandbyStep, ctx)) return;
    // A step of exactly 2 minutes still counts as a busy machine; 2 minutes and 1 second counts as
    // a pause.
    if (clock.Since(noted) <= kStandbyThreshold) continue;
    mainLogger().Infof("Paused state detected, possibly woke up from standby. Restarting in {}.",
                       kRestartDelay.String());
    if (clock.Sleep(kRestartDelay, ctx)) restartFn();
    return;
  }
}

}  // namespace tw::tarnwick
