// The dial loop: in passes, every configured device is looked at in
// parallel; the addresses that could improve its connection are dialed best
// priority first, and the first connection that succeeds goes to the
// handler. How soon an address is dialed again follows its dialer, with a
// fast ramp-up after start.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>

#include "base/format.h"
#include "connections/debug.h"
#include "connections/service.h"
#include "net/allowednetwork.h"
#include "util/utils.h"

namespace tw::connections {

namespace {

constexpr base::Duration kMaxSleep = base::Seconds(60);
// An address that failed a check is tried again this much later.
constexpr base::Duration kCheckRetry = base::Minutes(1);
constexpr base::Duration kFirstRampup = base::Seconds(1);

std::string listText(const std::vector<std::string>& ss) {
  std::string out = "[";
  for (size_t i = 0; i < ss.size(); i++) {
    if (i > 0) out += " ";
    out += ss[i];
  }
  return out + "]";
}

// The entries of nextDial whose keys were seen in the pass, and how long to
// sleep until the first of them is due (at most kMaxSleep).
std::pair<std::map<std::string, base::Time>, base::Duration> filterAndFindSleepDuration(
    const std::map<std::string, base::Time>& nextDial, const std::vector<std::string>& seen,
    const base::Time& now) {
  std::map<std::string, base::Time> kept;
  base::Duration sleep = kMaxSleep;
  for (const auto& key : seen) {
    auto it = nextDial.find(key);
    if (it == nextDial.end()) continue;
    kept.insert(*it);
    sleep = std::min(sleep, it->second.Sub(now));
  }
  return {std::move(kept), sleep};
}

}  // namespace

// What the workers of one pass share.
struct Service::passState {
  const config::Configuration cfg;
  const int bestDialerPrio;
  const base::Time now;
  const base::Duration sleep;
  const base::Duration initialRampup;
  base::TaskPool& dials;
  const base::Context& ctx;
  // Guarded by nextLock_.
  std::map<std::string, base::Time>& nextDial;
  std::vector<std::string>& seen;
};

struct Service::dialTarget {
  std::shared_ptr<genericDialer> dialer;
  int priority = 0;
  util::URL uri;
  protocol::DeviceID deviceID;

  base::Result<std::unique_ptr<internalConn>> Dial() const {
    l().Debugln("dialing", deviceID, uri.String(), "prio", priority);
    auto conn = dialer->Dial(deviceID, uri);
    if (!conn) {
      l().Debugln("dialing", deviceID, uri.String(), "error:", conn.error());
    } else {
      l().Debugln("dialing", deviceID, uri.String(), "success:", (*conn)->String());
    }
    return conn;
  }
};

void Service::connect(const base::Context& ctx) {
  // Threads start as a pass needs them and stay for the next passes.
  base::TaskPool workers(kMaxDialWorkers, 0, base::TaskPool::Start::kOnDemand);
  base::TaskPool dials(kMaxConcurrentDials, 0, base::TaskPool::Start::kOnDemand);
  std::map<std::string, base::Time> nextDial;
  base::Duration initialRampup = kFirstRampup;
  base::Duration sleep;

  while (!ctx.Done()) {
    config::Configuration cfg = cfg_.RawCopy();
    int bestDialerPrio = INT_MAX;
    for (const auto& [scheme, factory] : dialerFactories_) {
      if (!factory->Valid(cfg)) bestDialerPrio = std::min(bestDialerPrio, factory->Priority());
    }
    l().Debugln("Reconnect loop");
    const base::Time now = clock_.Now();
    const auto devices = cfg.Devices.value_or(std::vector<config::DeviceConfiguration>{});
    std::vector<std::string> seen;
    passState pass{
        std::move(cfg), bestDialerPrio, now, sleep, initialRampup, dials, ctx, nextDial, seen};

    const size_t n = std::min(devices.size(), kMaxDialWorkers);
    if (n > 0) {
      base::Chan<config::DeviceConfiguration> queue(n);
      std::latch done(static_cast<std::ptrdiff_t>(n));
      for (size_t i = 0; i < n; i++) {
        auto err = workers.Submit(
            [&] {
              while (auto dev = queue.Recv()) {
                if (!ctx.Done()) connectDevice(*dev, pass);
              }
              done.count_down();
            },
            ctx);
        if (err) done.count_down();
      }
      for (const auto& dev : devices) {
        if (queue.Send(dev, ctx)) break;
      }
      queue.Close();
      done.wait();
    }

    auto [kept, nextSleep] = filterAndFindSleepDuration(nextDial, seen, now);
    nextDial = std::move(kept);
    sleep = nextSleep;

    if (initialRampup < sleep) {
      l().Debugln("initial rampup; sleep", initialRampup, "and update to", initialRampup * 2);
      if (!clock_.Sleep(initialRampup, ctx)) break;
      initialRampup = initialRampup * 2;
    } else {
      l().Debugln("sleep until next dial", sleep);
      if (sleep > base::Duration() && !clock_.Sleep(sleep, ctx)) break;
    }
  }
}

std::vector<std::string> Service::discoveredAddresses(const protocol::DeviceID& id) {
  if (!discoverer_) return {};
  // One lookup at a time across the workers.
  sync::LockGuard g(dialLock_);
  auto addrs = discoverer_->Lookup(id);
  if (!addrs) return {};
  return std::move(*addrs);
}

void Service::connectDevice(const config::DeviceConfiguration& dev, passState& pass) {
  if (dev.DeviceID == myID_ || dev.Paused) return;
  std::shared_ptr<modelview::Connection> current = model_.Connection(dev.DeviceID);
  // Nothing can be better than the best dialer.
  if (current && current->Priority() == pass.bestDialerPrio) return;

  std::vector<std::string> addrs;
  for (const auto& addr : dev.Addresses.value_or(std::vector<std::string>{})) {
    if (addr == "dynamic") {
      for (auto& a : discoveredAddresses(dev.DeviceID)) addrs.push_back(std::move(a));
    } else {
      addrs.push_back(addr);
    }
  }
  addrs = util::UniqueStrings(addrs);
  l().Debugln("Reconnect loop for", dev.DeviceID, listText(addrs));

  const auto alwaysLocal = pass.cfg.Options.AlwaysLocalNets.value_or(std::vector<std::string>{});
  const auto allowed = dev.AllowedNetworks.value_or(std::vector<std::string>{});
  std::vector<dialTarget> targets;
  for (const auto& addr : addrs) {
    const std::string key = dev.DeviceID.String() + "/" + addr;
    std::optional<base::Time> next;
    {
      sync::LockGuard g(nextLock_);
      pass.seen.push_back(key);
      if (auto it = pass.nextDial.find(key); it != pass.nextDial.end()) next = it->second;
    }
    // During the ramp-up every address is dialed in every pass.
    if (next && pass.initialRampup >= pass.sleep && next->After(pass.now)) {
      l().Debugf("Not dialing {} via {} as sleep is {}, next dial is at {} and current time is {}",
                 dev.DeviceID, addr, pass.sleep, *next, pass.now);
      continue;
    }
    {
      sync::LockGuard g(nextLock_);
      pass.nextDial[key] = pass.now.Add(kCheckRetry);
    }

    auto uri = util::ParseURL(addr);
    if (!uri) {
      l().Infof("Parsing dialer address {}: {}", addr, uri.error());
      continue;
    }
    if (!allowed.empty() && !net::IsAllowedNetwork(uri->Host, allowed)) {
      l().Debugln("Network for", uri->String(), "is disallowed");
      continue;
    }
    auto factory = getDialerFactory(pass.cfg, *uri);
    if (!factory) {
      if (base::Is(factory.error(), errDisabled)) {
        l().Debugln("Dialer for", uri->String(), "is disabled");
      } else if (base::Is(factory.error(), errDeprecated)) {
        l().Debugln("Dialer for", uri->String(), "is deprecated");
      } else {
        l().Infof("Dialer for {}: {}", uri->String(), factory.error());
      }
      continue;
    }
    int priority = (*factory)->Priority();
    if (current && priority >= current->Priority()) {
      l().Debugf("Not dialing using {} as priority is less than current connection ({} >= {})",
                 (*factory)->String(), priority, current->Priority());
      continue;
    }
    std::shared_ptr<genericDialer> d = (*factory)->New(cfg_, tlsCfg_);
    {
      sync::LockGuard g(nextLock_);
      pass.nextDial[key] = pass.now.Add(d->RedialFrequency());
    }
    // A LAN address is tried before any WAN address of the same transport.
    if (!(*factory)->AlwaysWAN() && isLANHost(uri->Host, alwaysLocal, lans_)) priority--;
    targets.push_back(dialTarget{std::move(d), priority, std::move(*uri), dev.DeviceID});
  }

  if (auto conn = dialParallel(dev.DeviceID, std::move(targets), pass)) {
    // The handler takes it; a connection not taken before the loop stops
    // is dropped, which closes it.
    (void)conns_->Send(std::move(conn), pass.ctx);
  }
}

namespace {

// The dials of one priority group: their results, and who closes the
// connections that come after the winner.
struct dialGroup {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::deque<std::unique_ptr<internalConn>> results;
  size_t remaining = 0;  // dials not yet ended
  bool taken = false;    // a winner went to the caller
};

// Closes the connections that arrived besides the winner, once every dial
// of the group has ended.
void discard(std::deque<std::unique_ptr<internalConn>> extra, const protocol::DeviceID& id,
             int priority) {
  l().Debugln("discarding", extra.size(), "connections while connecting to", id, priority);
  for (auto& c : extra) (void)c->Close();
}

}  // namespace

std::unique_ptr<internalConn> Service::dialParallel(const protocol::DeviceID& id,
                                                    std::vector<dialTarget> targets,
                                                    passState& pass) {
  std::map<int, std::vector<dialTarget>> groups;  // ascending priority, order kept
  for (auto& t : targets) groups[t.priority].push_back(std::move(t));

  for (auto& [priority, group] : groups) {
    if (group.size() == 1) {
      // Nothing to race: dialed on this task.
      auto conn = group.front().Dial();
      if (conn) {
        l().Debugln("connected to", id, priority, "using", (*conn)->String(), (*conn)->Priority());
        discard({}, id, priority);
        return std::move(*conn);
      }
      l().Debugln("failed to connect to", id, priority);
      continue;
    }
    auto g = std::make_shared<dialGroup>();
    g->remaining = group.size();
    // The last dial to end closes what came after the winner.
    auto ended = [g, id, priority = priority](std::unique_ptr<internalConn> conn) {
      std::deque<std::unique_ptr<internalConn>> extra;
      bool last = false;
      {
        std::lock_guard lk(g->mu);
        if (conn) g->results.push_back(std::move(conn));
        last = --g->remaining == 0;
        if (last && g->taken) extra.swap(g->results);
      }
      g->cv.notify_all();
      if (last && g->taken) discard(std::move(extra), id, priority);
    };
    for (auto& t : group) {
      auto err = pass.dials.Submit(
          [t, ended] {
            auto conn = t.Dial();
            ended(conn ? std::move(*conn) : nullptr);
          },
          pass.ctx);
      if (err) ended(nullptr);
    }

    std::unique_ptr<internalConn> winner;
    {
      std::unique_lock lk(g->mu);
      g->cv.wait(lk, [&] { return !g->results.empty() || g->remaining == 0; });
      if (!g->results.empty()) {
        winner = std::move(g->results.front());
        g->results.pop_front();
        g->taken = true;
        std::deque<std::unique_ptr<internalConn>> extra;
        if (g->remaining == 0) {
          extra.swap(g->results);
          lk.unlock();
          discard(std::move(extra), id, priority);
        }
      }
    }
    if (winner) {
      l().Debugln("connected to", id, priority, "using", winner->String(), winner->Priority());
      return winner;
    }
    l().Debugln("failed to connect to", id, priority);
  }
  return nullptr;
}

}  // namespace tw::connections
