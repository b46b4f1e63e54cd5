/*
 * Keeps port mappings alive on the NAT devices that providers discover. Serve waits on one timer;
 * each pass splits the mappings into due and current by their expiry, runs discovery only when
 * something is due, then renews, drops and acquires addresses and notifies each changed mapping.
 * NewMapping just stores a mapping and re-arms the timer, so requests to devices are made on
 * Serve's thread. The service lock covers the list, the timer and the stop function, but is
 * released before discovery and requests, so other callers need not wait for the network.
 */
#include "nat/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "base/select.h"
#include "nat/debug.h"
#include "nat/internal.h"
#include "nat/registry.h"
#include "rand/pseudo.h"

namespace tw::nat {

int64_t hash(std::string_view text) {
  constexpr uint64_t kOffsetBasis = 14695981039346656037ull;
  constexpr uint64_t kPrime = 1099511628211ull;
  uint64_t h = kOffsetBasis;
  // Bytes are taken as unsigned: a plain char above 127 may be negative and would spread its sign
  // into the upper bits, giving another hash and so other candidate ports.
  for (unsigned char c : text) {
    h ^= c;
    h *= kPrime;
  }
  return static_cast<int64_t>(h);
}

bool validGateway(const Address& local, const std::optional<net::IP>& deviceLocalIP) {
  if (!local.IP || local.IP->IsUnspecified()) return true;
  if (!deviceLocalIP || deviceLocalIP->IsUnspecified()) return true;
  return *local.IP == *deviceLocalIP;
}

base::Result<Address> tryNATDevice(const protocol::DeviceID& own, Device& device, int internalPort,
                                   int previousPort, base::Duration lease) {
  const std::string id = device.ID();
  // Added with wrap-around, as signed 64-bit integers.
  const auto seed = static_cast<int64_t>(own.Short().value + static_cast<uint64_t>(internalPort) +
                                         static_cast<uint64_t>(hash(id)));
  rand::PseudoRandom gen(seed);
  const std::string tcp(kTCP);
  // The port the device returns is what counts, even if it differs from the one asked for.
  auto ask = [&](int port) {
    return device.AddPortMapping(tcp, internalPort, port, fmt::format("tarnwick-{}", port), lease);
  };

  std::optional<int> mapped;
  base::Error last;
  if (previousPort != 0) {
    if (auto r = ask(previousPort)) {
      mapped = *r;
    } else {
      l().Debugln("Error extending lease on", id, r.error());
      last = r.error();
    }
  }
  for (int i = 0; !mapped && i < kMaxCandidates; i++) {
    // Intn gives 0 to 64510, so the lowest candidate is 1024 + 0 and the highest 1024 + 64510 =
    // 65534.
    const int candidate = kLowestCandidate + gen.Intn(kCandidateSpan);
    if (auto r = ask(candidate)) {
      mapped = *r;
    } else {
      l().Debugln("Error getting new lease on", id, r.error());
      last = r.error();
    }
  }
  // At least the candidate requests have failed here, so last holds a real error.
  if (!mapped) return base::Fail(last);

  Address out{std::nullopt, *mapped};
  // Not learning the external IP does not undo the mapping: the address then carries the port
  // alone.
  if (auto ext = device.GetExternalIPAddress()) {
    out.IP = *ext;  // may be absent
  } else {
    l().Debugln("Error getting external ip on", id, ext.error());
  }
  return out;
}

namespace {

using Devices = std::map<std::string, std::shared_ptr<Device>>;

class service final : public Service {
 public:
  service(const protocol::DeviceID& id, config::Wrapper& cfg, ServiceOptions opts)
      : id_(id),
        cfg_(cfg),
        clock_(opts.clock ? *opts.clock : base::RealClock()),
        providers_(std::move(opts.providers)),
        afterPass_(std::move(opts.afterPass)),
        timer_(clock_.NewTimer(base::Duration(0))) {}
  ~service() override { timer_.Stop(); }

  std::shared_ptr<Mapping> NewMapping(const Protocol& protocol, std::optional<net::IP> ip,
                                      int port) override {
    auto m = std::make_shared<Mapping>(protocol, Address{std::move(ip), port});
    sync::LockGuard g(mut_);
    mappings_.push_back(m);
    // Each new mapping restarts the delay, so several added in quick succession share one pass.
    timer_.Reset(kNewMappingDelay);
    return m;
  }

  void RemoveMapping(const std::shared_ptr<Mapping>& m) override {
    sync::LockGuard g(mut_);
    auto it = std::find(mappings_.begin(), mappings_.end(), m);
    if (it == mappings_.end()) return;
    // The routers' mappings are left to lapse at the end of their lease.
    m->clearAddresses();
    *it = std::move(mappings_.back());
    // The last mapping has filled the gap, so the order changes: removing A from A, B, C leaves C,
    // B.
    mappings_.pop_back();
  }

  base::Error Serve(const base::Context& ctx) override {
    base::Context stop;
    {
      sync::LockGuard g(mut_);
      // Derived from the caller's context, so the loop ends on its cancellation as well as on
      // Stop.
      auto [c, cancel] = base::WithCancel(ctx);
      stop = c;
      stop_ = std::move(cancel);
      // A tick left from while the service was stopped would only add a
      // pass; the one that matters comes now.
      timer_.Stop();
      (void)timer_.C().TryRecv();
      timer_.Reset(base::Duration(0));
    }
    bool announced = false;
    // Select returns the index of the ready case: 0 is the stop signal, which ends the loop, and 1
    // a timer tick, which runs a pass.
    while (base::Select(stop.OnDone(), timer_.C().OnRecv()) != 0) {
      auto [devices, discovered] = process();
      // Logged once per run of Serve, with the count from the first pass that ran discovery.
      if (discovered && !announced) {
        l().Infof("Detected {} NAT service{}", devices, devices == 1 ? "" : "s");
        announced = true;
      }
      if (afterPass_) afterPass_();
    }
    {
      sync::LockGuard g(mut_);
      timer_.Stop();
      stop_ = nullptr;
    }
    // Stopped: no mapping keeps an external address, and each is due again
    // at the first pass of the next run.
    sync::ReadGuard g(mut_);
    for (const auto& m : mappings_) m->clearAddresses();
    return {};
  }

  void Stop() override {
    sync::ReadGuard g(mut_);
    // Called under the read lock, so Serve cannot clear the function meanwhile. It is empty when
    // Serve is not running, and Stop then does nothing.
    if (stop_) stop_();
  }

  std::string String() const override { return "nat.Service"; }

 private:
  struct options {
    base::Duration renewal;
    base::Duration lease;
    base::Duration timeout;
  };

  // Negative values count as 0.
  options readOptions() const {
    const auto o = cfg_.Options();
    return {.renewal = base::kMinute * std::max(0, o.NATRenewalM),
            .lease = base::kMinute * std::max(0, o.NATLeaseM),
            .timeout = base::kSecond * std::max(0, o.NATTimeoutS)};
  }

  // One pass: the number of devices found, and whether discovery ran.
  std::pair<size_t, bool> process() {
    const options opts = readOptions();
    // A renewal of 0 falls back to the idle delay; re-arming with 0 would make the passes follow
    // each other without pause.
    base::Duration next = opts.renewal == base::Duration(0) ? kIdlePassDelay : opts.renewal;
    const base::Time now = clock_.Now();
    std::vector<std::shared_ptr<Mapping>> due, current;
    {
      sync::ReadGuard g(mut_);
      for (const auto& m : mappings_) {
        // Due at or before now: an expiry equal to now would otherwise
        // re-arm the timer to zero for ever.
        const base::Time expires = m->expires();
        if (!expires.After(now)) {
          due.push_back(m);
        } else {
          current.push_back(m);
          // The earliest expiry wins: with a renewal of 30 minutes and a current mapping that
          // expires in 12, the next pass comes in 12.
          next = std::min(next, expires.Sub(now));
        }
      }
      // Re-armed before the lock is released, so that a NewMapping after
      // the split re-arms it to its own delay afterwards.
      timer_.Reset(next);
    }
    if (due.empty()) return {0, false};

    // The lock is free from here on; the shared pointers in due and current keep the mappings
    // alive even if they are removed meanwhile.
    const Devices devices = discoverAll(opts.renewal, opts.timeout);
    for (const auto& m : due) updateMapping(*m, devices, true, opts);
    // Mappings not yet due still lose the addresses of vanished devices and gain addresses on new
    // ones, but their existing addresses are not renewed.
    for (const auto& m : current) updateMapping(*m, devices, false, opts);
    return {devices.size(), true};
  }

  // Runs every provider at once and waits for the slowest. Devices are
  // merged in the order of the providers, so of two with the same ID the
  // later provider's is kept, whichever answered first.
  Devices discoverAll(base::Duration renewal, base::Duration timeout) {
    const std::vector<DiscoverFunc> providers = providers_ ? *providers_ : Providers();
    // One slot per provider, sized before the threads start, so each writes its own element and no
    // lock is needed.
    std::vector<std::vector<std::shared_ptr<Device>>> found(providers.size());
    {
      // The threads are joined when this block ends, so every slot is filled before the merge
      // reads it.
      std::vector<std::jthread> tasks;
      tasks.reserve(providers.size());
      for (size_t i = 0; i < providers.size(); i++) {
        tasks.emplace_back([&, i] { found[i] = providers[i](renewal, timeout); });
      }
    }
    Devices devices;
    for (const auto& list : found) {
      for (const auto& d : list) {
        if (d) devices[d->ID()] = d;
      }
    }
    return devices;
  }

  void updateMapping(Mapping& m, const Devices& devices, bool renew, const options& opts) {
    m.setExpires(clock_.Now().Add(opts.renewal));
    std::vector<Address> added, removed;
    verifyExistingMappings(m, devices, renew, opts, added, removed);
    // Must follow the verification: a device whose renewal just failed has lost its address, so it
    // is asked again here in the same pass, without a previous port.
    acquireNewMappings(m, devices, opts, added);
    if (!added.empty() || !removed.empty()) m.notify(added, removed);
  }

  bool admits(const Mapping& m, const Device& d, const std::string& deviceID) {
    const auto local = d.GetLocalIPAddress();
    if (validGateway(m.Address(), local)) return true;
    l().Debugf("Skipping {} for {} because of IP mismatch. {} != {}", deviceID, m.String(),
               m.Address().IP ? m.Address().IP->String() : "<nil>",
               local ? local->String() : "<nil>");
    return false;
  }

  void verifyExistingMappings(Mapping& m, const Devices& devices, bool renew, const options& opts,
                              std::vector<Address>& added, std::vector<Address>& removed) {
    for (const auto& [deviceID, old] : m.addressesByDevice()) {
      auto it = devices.find(deviceID);
      if (it == devices.end()) {
        if (m.removeAddress(deviceID)) removed.push_back(old);
        continue;
      }
      if (!renew || !admits(m, *it->second, deviceID)) continue;
      l().Debugf("Renewing {} -> {} mapping on {}", m.String(), old.String(), deviceID);
      // Passing the old port makes the device be asked for it first, which keeps the external
      // address stable where possible.
      auto got = tryNATDevice(id_, *it->second, m.Address().Port, old.Port, opts.lease);
      if (!got) {
        if (m.removeAddress(deviceID)) removed.push_back(old);
        continue;
      }
      l().Debugf("Renewed {} -> {} mapping on {}", m.String(), old.String(), deviceID);
      // An unchanged address is not reported. A move from port 5000 to 6000 puts the old address
      // in removed and the new one in added.
      if (got->Equal(old)) continue;
      m.removeAddress(deviceID);
      m.setAddress(deviceID, *got);
      removed.push_back(old);
      added.push_back(*got);
    }
  }

  void acquireNewMappings(Mapping& m, const Devices& devices, const options& opts,
                          std::vector<Address>& added) {
    const auto have = m.addressesByDevice();
    for (const auto& [deviceID, device] : devices) {
      if (have.contains(deviceID) || !admits(m, *device, deviceID)) continue;
      l().Debugf("Acquiring {} mapping on {}", m.String(), deviceID);
      // A previous port of 0 skips the extension attempt and goes straight to the candidates.
      auto got = tryNATDevice(id_, *device, m.Address().Port, 0, opts.lease);
      if (!got) {
        l().Debugf("Failed to acquire {} mapping on {}", m.String(), deviceID);
        continue;
      }
      l().Debugf("Acquired {} -> {} mapping on {}", m.String(), got->String(), deviceID);
      m.setAddress(deviceID, *got);
      added.push_back(*got);
    }
  }

  // Set at construction.
  const protocol::DeviceID id_;
  config::Wrapper& cfg_;
  // Must stay declared before timer_, which the constructor makes from it: members are initialised
  // in order of declaration.
  base::Clock& clock_;
  // When absent, the registry is read at each discovery; a list that is present but empty means no
  // providers at all.
  const std::optional<std::vector<DiscoverFunc>> providers_;
  const std::function<void()> afterPass_;

  // The service lock comes before any mapping's lock.
  mutable sync::RWMutex mut_;
  // Guarded by mut_ (re-armed only while it is held).
  base::Timer timer_;
  std::function<void()> stop_;  // raises the running Serve's stop signal
  std::vector<std::shared_ptr<Mapping>> mappings_;
};

}  // namespace

std::shared_ptr<Service> NewService(const protocol::DeviceID& id, config::Wrapper& cfg,
                                    ServiceOptions opts) {
  return std::make_shared<service>(id, cfg, std::move(opts));
}

}  // namespace tw::nat
