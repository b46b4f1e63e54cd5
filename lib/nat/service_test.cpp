/*
 * Runs the port-mapping service on a fake clock against fake devices and checks its passes,
 * requests, log lines and what subscribers hear. Serve runs on a second thread, gets its devices
 * from providers the test fills, and reports a finished pass through afterPass, which wakes the
 * test. A test sets its devices, calls serve, makes mappings and moves time with passAfter before
 * it reads results. One mutex guards the device lists, pass times and provider calls, which both
 * threads touch.
 */
#include "nat/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "nat/testing_test.h"

namespace tw::nat {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::LogCapture;
using testing::Refuse;

using DeviceList = std::vector<std::shared_ptr<Device>>;

// What one subscriber heard: each call's added and removed addresses as
// texts, and what ExternalAddresses gave inside the call.
struct Heard {
  // Written without a lock on the thread that changes the mapping; a test reads them after waiting
  // for the pass, or after the call that made the change has returned.
  std::vector<std::string> added, removed;
  size_t seen = 0;
};

std::vector<std::string> texts(const std::vector<Address>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.String());
  std::sort(out.begin(), out.end());
  return out;
}

// A service on the fake clock with providers the test controls, served on
// a thread of its own.
class ServiceTest : public ::testing::Test {
 public:
  // A provider returning what devices[i] holds at the time it is asked.
  explicit ServiceTest(size_t providers = 1) : devices_(providers) {}

  void SetUp() override {
    config::Configuration c;
    c.Options.NATRenewalM = renewalM;
    c.Options.NATLeaseM = leaseM;
    c.Options.NATTimeoutS = timeoutS;
    cfg = config::Wrap("/nonexistent/config", c);
    std::vector<DiscoverFunc> providers;
    for (size_t i = 0; i < devices_.size(); i++) {
      // Runs on the serving thread and returns a copy of the list taken under the lock, so
      // setDevices changes what the next discovery finds, not one under way.
      providers.push_back([this, i](base::Duration renewal, base::Duration timeout) {
        std::lock_guard lk(mu_);
        asked_.push_back({renewal, timeout});
        return devices_[i];
      });
    }
    svc = NewService(protocol::DeviceID(), *cfg,
                     {.clock = &clock, .providers = providers, .afterPass = [this] {
                        {
                          std::lock_guard lk(mu_);
                          passes_.push_back(clock.Now());
                        }
                        cv_.notify_all();
                      }});
  }
  void TearDown() override { stop(); }

  void serve() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    serving_ = std::thread([this, c = ctx] { EXPECT_FALSE(svc->Serve(c)); });
  }
  // Does nothing when no thread is serving, so a test may stop early and TearDown can still call
  // it. The join is needed because destroying or reassigning a joinable std::thread ends the
  // program.
  void stop() {
    if (!serving_.joinable()) return;
    svc->Stop();
    cancel_();
    serving_.join();
  }

  void setDevices(size_t provider, DeviceList list) {
    std::lock_guard lk(mu_);
    devices_.at(provider) = std::move(list);
  }
  // Waits until n passes have run; the times they ran at.
  std::vector<base::Time> waitPasses(size_t n) {
    // The ten seconds are real time, so a missing pass fails the test instead of hanging it.
    // Passes are counted over every serve of the fixture, so n is a total and not a number of
    // further passes.
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 10s, [&] { return passes_.size() >= n; }))
        << "only " << passes_.size() << " of " << n << " passes ran";
    return passes_;
  }
  // Advances the clock by d and waits for the pass this brings.
  void passAfter(base::Duration d) {
    // The count is read before the clock moves; read afterwards, it could already include the pass
    // this advance brings, and the wait would be for one more that never comes.
    size_t before;
    {
      std::lock_guard lk(mu_);
      before = passes_.size();
    }
    clock.Advance(d);
    waitPasses(before + 1);
  }
  std::vector<std::pair<base::Duration, base::Duration>> asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  // A new mapping; with `listen`, a subscriber writes what it hears into
  // the returned record (kept by the fixture, as the service may call the
  // subscriber until it stops).
  std::shared_ptr<Mapping> mapping(std::string_view ip, int port, Heard** listen = nullptr) {
    auto m = svc->NewMapping(std::string(kTCP), ip.empty() ? std::nullopt : net::ParseIP(ip), port);
    if (listen) {
      // A deque keeps its elements in place when it grows at the end, so pointers held by earlier
      // subscribers stay valid.
      Heard* heard = &heard_.emplace_back();
      *listen = heard;
      m->OnChanged([heard](Mapping& mm, const std::vector<Address>& added,
                           const std::vector<Address>& removed) {
        for (auto& t : texts(added)) heard->added.push_back(t);
        for (auto& t : texts(removed)) heard->removed.push_back(t);
        heard->seen = mm.ExternalAddresses().size();  // reading the mapping: no deadlock
        // Both lists get the mark, even when the call brought nothing for one of them, so the n-th
        // mark in each belongs to the same call.
        heard->added.push_back("|");
        heard->removed.push_back("|");
      });
    }
    return m;
  }

  int renewalM = 30, leaseM = 60, timeoutS = 10;
  base::FakeClock clock;
  std::unique_ptr<config::Wrapper> cfg;
  std::shared_ptr<Service> svc;
  LogCapture logs;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DeviceList> devices_;                               // guarded by mu_
  std::vector<base::Time> passes_;                                // guarded by mu_
  std::vector<std::pair<base::Duration, base::Duration>> asked_;  // guarded by mu_
  std::function<void()> cancel_;
  std::thread serving_;
  std::deque<Heard> heard_;
};

class TwoProviders : public ServiceTest {
 protected:
  TwoProviders() : ServiceTest(2) {}
};

// "|" ends each subscriber call in Heard.
using Calls = std::vector<std::string>;

TEST_F(TwoProviders, NewMappingIsAcquiredOneSecondLaterOnEveryDeviceItsIPAdmits) {
  auto home = std::make_shared<FakeDevice>("home", "203.0.113.7", "192.168.1.10");
  auto work = std::make_shared<FakeDevice>("work", "198.51.100.9", "10.0.0.5");
  setDevices(0, {home});
  setDevices(1, {work});
  serve();
  const base::Time t0 = waitPasses(1).at(0);
  Heard *all = nullptr, *specific = nullptr;
  auto m1 = mapping("", 22000, &all);
  auto m2 = mapping("192.168.1.10", 22001, &specific);
  // Stopping one millisecond short leaves the pass to the next advance, so its time shows the
  // whole second's delay. Both NewMapping calls are served by that one pass.
  clock.Advance(base::Milliseconds(999));
  passAfter(base::Milliseconds(1));
  EXPECT_EQ(waitPasses(2).back(), t0.Add(base::Seconds(1)));

  ASSERT_EQ(home->Ports().size(), 2u);
  ASSERT_EQ(work->Ports().size(), 1u);  // never asked for the mapping of 192.168.1.10
  EXPECT_EQ(work->Requests()[0].internalPort, 22000);
  // Takes request 0 for m1 and request 1 for m2, so this relies on the pass handling mappings in
  // the order they were made. The fake grants the port it is asked for.
  const std::string homeAll = "203.0.113.7:" + std::to_string(home->Requests()[0].externalPort);
  const std::string homeSpecific =
      "203.0.113.7:" + std::to_string(home->Requests()[1].externalPort);
  const std::string workAll = "198.51.100.9:" + std::to_string(work->Ports()[0]);
  auto both = std::vector<std::string>{homeAll, workAll};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(all->added, (Calls{both[0], both[1], "|"}));
  EXPECT_EQ(all->removed, (Calls{"|"}));
  EXPECT_EQ(all->seen, 2u);
  EXPECT_EQ(specific->added, (Calls{homeSpecific, "|"}));
  EXPECT_EQ(texts(m1->ExternalAddresses()), both);
  EXPECT_EQ(logs.Count("INFO: New NAT port mapping: external TCP address " + homeAll +
                       " to local address 0.0.0.0:22000."),
            1u);
  EXPECT_EQ(logs.Count("INFO: Detected 2 NAT services"), 1u);
  EXPECT_EQ(logs.Count("Skipping work for TCP 192.168.1.10:22001 because of IP mismatch."), 1u);

  // The next pass with discovery (the renewal) says nothing of it again.
  passAfter(base::Minutes(30));
  EXPECT_EQ(home->Ports().size(), 4u);
  EXPECT_EQ(logs.Count("Detected"), 1u);
}

TEST_F(TwoProviders, TwoDevicesWithOneIDAreOneDeviceTheLastProvidersOne) {
  auto first = std::make_shared<FakeDevice>("gw", "203.0.113.1");
  auto last = std::make_shared<FakeDevice>("gw", "203.0.113.2");
  setDevices(0, {first});
  setDevices(1, {last});
  serve();
  waitPasses(1);
  Heard* heard = nullptr;
  auto m = mapping("", 22000, &heard);
  passAfter(kNewMappingDelay);
  EXPECT_TRUE(first->Requests().empty());
  ASSERT_EQ(last->Ports().size(), 1u);
  EXPECT_EQ(texts(m->ExternalAddresses()),
            (Calls{"203.0.113.2:" + std::to_string(last->Ports()[0])}));
  EXPECT_EQ(logs.Count("INFO: Detected 1 NAT service"), 1u);
  // The text counted above is also the beginning of the plural form, so this second count is what
  // proves the singular.
  EXPECT_EQ(logs.Count("NAT services"), 0u);
}

TEST_F(ServiceTest, WithoutMappingsATickEveryRenewalIntervalContactsNothing) {
  serve();
  const base::Time t0 = waitPasses(1).at(0);
  clock.Advance(base::Minutes(30) - base::Seconds(1));
  passAfter(base::Seconds(1));
  passAfter(base::Minutes(30));
  EXPECT_EQ(waitPasses(3),
            (std::vector<base::Time>{t0, t0.Add(base::Minutes(30)), t0.Add(base::Minutes(60))}));
  EXPECT_TRUE(asked().empty());
  EXPECT_EQ(logs.Count("Detected"), 0u);
}

// Renewal off, and the same with negative options (they count as 0):
// passes every 30 minutes renew every mapping, and providers are told 0.
class RenewalOff : public ServiceTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which copies them into the configuration; afterwards they would
    // have no effect.
    renewalM = leaseM = timeoutS = GetParam();
    ServiceTest::SetUp();
  }
};

TEST_P(RenewalOff, PassesEvery30MinutesRenewEveryMappingAndProvidersGetZero) {
  auto gw = std::make_shared<FakeDevice>("gw", "203.0.113.7");
  setDevices(0, {gw});
  serve();
  const base::Time t0 = waitPasses(1).at(0);
  mapping("", 22000, nullptr);
  mapping("", 22001, nullptr);
  passAfter(kNewMappingDelay);
  ASSERT_EQ(gw->Ports().size(), 2u);
  // The mappings are acquired at t0 + 1 s; with renewal off the next pass comes a full
  // kIdlePassDelay later, at t0 + 30 min 1 s.
  clock.Advance(kIdlePassDelay - base::Seconds(1));
  passAfter(base::Seconds(1));
  EXPECT_EQ(waitPasses(3).back(), t0.Add(kNewMappingDelay + kIdlePassDelay));
  auto reqs = gw->Requests();
  ASSERT_EQ(reqs.size(), 4u);  // each mapping renewed on its previous port
  // The renewal may take the mappings in either order, so the request is compared with whichever
  // of the first two had the same internal port.
  EXPECT_EQ(reqs[2].externalPort,
            reqs[reqs[2].internalPort == reqs[0].internalPort ? 0 : 1].externalPort);
  for (const auto& r : reqs) EXPECT_EQ(r.lease, base::Duration(0));
  for (const auto& [renewal, timeout] : asked()) {
    EXPECT_EQ(renewal, base::Duration(0));
    EXPECT_EQ(timeout, base::Duration(0));
  }
  // Three passes but two discoveries: the starting pass had no mapping.
  EXPECT_EQ(asked().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(ZeroAndNegative, RenewalOff, ::testing::Values(0, -5));

TEST_F(ServiceTest, RenewalOutcomes) {
  struct Row {
    const char* name;
    // What changes before the renewal; the new port it grants (0: none).
    std::function<void(ServiceTest&, FakeDevice&)> change;
    bool sameAddress;  // the renewal keeps the address
    bool newAddress;   // the renewal gives another one
  };
  const Row rows[] = {
      {"grants another port",
       [](ServiceTest&, FakeDevice& d) { d.SetGrant([](int) { return 40000; }); }, false, true},
      {"grants the same port", [](ServiceTest&, FakeDevice&) {}, true, false},
      {"refuses the renewal", [](ServiceTest&, FakeDevice& d) { d.SetGrant(Refuse); }, false,
       false},
      {"is gone", [](ServiceTest& t, FakeDevice&) { t.setDevices(0, {}); }, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    stop();
    TearDown();
    SetUp();
    auto gw = std::make_shared<FakeDevice>("gw", "203.0.113.7");
    setDevices(0, {gw});
    serve();
    waitPasses(1);
    Heard* heard = nullptr;
    auto m = mapping("", 22000, &heard);
    passAfter(kNewMappingDelay);
    ASSERT_EQ(gw->Ports().size(), 1u);
    const int first = gw->Ports()[0];
    const std::string old = "203.0.113.7:" + std::to_string(first);
    row.change(*this, *gw);
    logs.Clear();
    passAfter(base::Minutes(30));

    const auto ports = gw->Ports();
    if (ports.size() > 1) {
      EXPECT_EQ(ports[1], first);  // the previous port first
    }
    // Begins with the one call of the first acquisition. A renewal that keeps the address adds
    // nothing, since subscribers are not called without a change.
    Calls added{old, "|"}, removed{"|"};
    if (row.newAddress) {
      // One call carries both sides of the swap, so each list gains a single mark; two calls would
      // leave two.
      added.insert(added.end(), {"203.0.113.7:40000", "|"});
      removed.insert(removed.end(), {old, "|"});
      EXPECT_EQ(texts(m->ExternalAddresses()), (Calls{"203.0.113.7:40000"}));
      // setAddress alone would overwrite the old address and log just the new one, so the Removing
      // line, and its place before the other, shows that the old address was removed first.
      const int removing =
          logs.IndexOf("INFO: Removing NAT port mapping: external TCP address " + old + ", NAT gw");
      const int adding = logs.IndexOf(
          "INFO: New NAT port mapping: external TCP address 203.0.113.7:40000 to local");
      EXPECT_GE(removing, 0);
      EXPECT_GT(adding, removing);
    } else if (row.sameAddress) {
      EXPECT_EQ(texts(m->ExternalAddresses()), (Calls{old}));
      EXPECT_EQ(logs.Count("NAT port mapping"), 0u);
    } else {
      added.push_back("|");
      removed.insert(removed.end(), {old, "|"});
      EXPECT_TRUE(m->ExternalAddresses().empty());
      EXPECT_EQ(logs.Count("INFO: Removing NAT port mapping: external TCP address " + old +
                           ", NAT gw is no longer available."),
                1u);
    }
    EXPECT_EQ(heard->added, added);
    EXPECT_EQ(heard->removed, removed);
  }
}

TEST_F(TwoProviders, RemovingAMappingTellsOfEveryAddressAtOnceAndAsksNoDevice) {
  auto a = std::make_shared<FakeDevice>("a", "203.0.113.1");
  auto b = std::make_shared<FakeDevice>("b", "203.0.113.2");
  setDevices(0, {a});
  setDevices(1, {b});
  serve();
  waitPasses(1);
  Heard* heard = nullptr;
  auto m = mapping("", 22000, &heard);
  passAfter(kNewMappingDelay);
  const auto had = texts(m->ExternalAddresses());
  ASSERT_EQ(had.size(), 2u);
  svc->RemoveMapping(m);
  // The last mark is the removal's call, which added nothing; in the removed list both addresses
  // stand before one mark because one call reports them together.
  EXPECT_EQ(heard->added, (Calls{had[0], had[1], "|", "|"}));
  EXPECT_EQ(heard->removed, (Calls{"|", had[0], had[1], "|"}));
  EXPECT_EQ(heard->seen, 0u);
  svc->RemoveMapping(m);  // no longer held: ignored
  EXPECT_EQ(heard->removed.size(), 4u);
  passAfter(base::Minutes(30));
  EXPECT_EQ(a->Requests().size(), 1u);
  EXPECT_EQ(b->Requests().size(), 1u);
}

TEST_F(ServiceTest, StopClearsEverythingAndServeAcquiresItAfreshFromTheSameCandidate) {
  auto gw = std::make_shared<FakeDevice>("gw", "203.0.113.7");
  setDevices(0, {gw});
  serve();
  waitPasses(1);
  Heard* heard = nullptr;
  auto kept = mapping("", 22000, &heard);
  passAfter(kNewMappingDelay);
  ASSERT_EQ(gw->Ports().size(), 1u);
  const int first = gw->Ports()[0];
  const std::string old = "203.0.113.7:" + std::to_string(first);

  stop();
  EXPECT_EQ(heard->removed, (Calls{"|", old, "|"}));
  EXPECT_TRUE(kept->ExternalAddresses().empty());

  // While stopped, mappings come and go and no device hears of it.
  auto added = mapping("", 22001, nullptr);
  auto gone = mapping("", 22002, nullptr);
  svc->RemoveMapping(gone);
  // No passAfter here: with nothing serving, no pass would come and the wait would fail.
  clock.Advance(base::Minutes(60));
  EXPECT_EQ(gw->Requests().size(), 1u);
  EXPECT_TRUE(added->ExternalAddresses().empty());

  serve();
  // The total spans both runs: the starting and the acquiring pass of the first, then the starting
  // pass of the second, which takes the waiting mappings without the 1 second delay.
  waitPasses(3);
  auto reqs = gw->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_NE(r.internalPort, 22002);
  for (const auto& r : reqs) {
    // Stopping dropped the address and with it the previous port; the same port comes back because
    // the candidates for a device and internal port are drawn alike each time. Request 0 belongs
    // to the first run.
    if (r.internalPort == 22000 && &r != &reqs[0]) {
      EXPECT_EQ(r.externalPort, first);
    }
  }
  EXPECT_EQ(texts(kept->ExternalAddresses()), (Calls{old}));
  EXPECT_EQ(added->ExternalAddresses().size(), 1u);
  EXPECT_EQ(logs.Count("Detected 1 NAT service"), 2u);  // once per run
}

}  // namespace
}  // namespace tw::nat
