/*
 * Keeps the running listeners in step with the configuration and answers questions about their
 * addresses, state and NAT type. NewService subscribes to configuration changes, commits the
 * current configuration once to create the first listeners, and then hands the dial loop, the
 * handler and the listener supervisor to the main supervisor. Listeners deliver connections into
 * the shared queue conns_. The maps listeners_ and listenerTokens_ have the same keys, the
 * configured address strings, and change together under listenersMut_, which the queries take for
 * reading. Destruction first cuts off configuration changes, then stops the supervisor and waits
 * for the two functions that use the service.
 */
#include "connections/service.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "base/quote.h"
#include "connections/debug.h"
#include "connections/deprecated.h"
#include "connections/relay_dial.h"
#include "connections/relay_listen.h"
#include "connections/tcp_dial.h"
#include "connections/tcp_listen.h"
#include "util/utils.h"

namespace tw::connections {

// A plain function run as a supervised service. It runs until its context
// ends; Stop adds nothing to the cancellation.
class Service::serviceFunc final : public base::Service {
 public:
  serviceFunc(std::string name, std::function<void(const base::Context&)> fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}

  // The lock covers only the counter, not the call of fn_, so waitStopped can sleep on the same
  // mutex while the function runs. The empty error returned at the end tells the supervisor of no
  // failure.
  base::Error Serve(const base::Context& ctx) override {
    {
      std::lock_guard lk(mu_);
      running_++;
    }
    fn_(ctx);
    {
      std::lock_guard lk(mu_);
      running_--;
    }
    cv_.notify_all();
    return {};
  }
  std::string String() const override { return name_; }

  // Waits until no run of the function is under way.
  void waitStopped() {
    // Only waits: the context must be cancelled beforehand, or this blocks as long as the function
    // runs. With no run under way it returns at once.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
  }

 private:
  const std::string name_;
  const std::function<void(const base::Context&)> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // guarded by mu_
};

namespace {

// Hands configuration changes to the service while it lives; the wrapper
// keeps this, not the service.
class committer final : public config::Committer {
 public:
  explicit committer(std::weak_ptr<Service> svc) : svc_(std::move(svc)) {}
  bool CommitConfiguration(const config::Configuration& from,
                           const config::Configuration& to) override {
    // The locked pointer keeps the service alive for the length of the call. Once the service is
    // gone, any change is accepted.
    if (auto s = svc_.lock()) return s->CommitConfiguration(from, to);
    return true;
  }
  std::string String() const override { return "connections.Service"; }
  base::Error VerifyConfiguration(const config::Configuration& from,
                                  const config::Configuration& to) override {
    if (auto s = svc_.lock()) return s->VerifyConfiguration(from, to);
    return {};
  }

 private:
  // Weak because the service itself owns the committer: a shared pointer back would form a cycle,
  // and the destructor that unsubscribes would never run.
  const std::weak_ptr<Service> svc_;
};

base::SupervisorSpec supervisorSpec(std::string name) {
  base::SupervisorSpec spec;
  spec.name = std::move(name);
  spec.log = [](std::string_view line) { l().Infoln(line); };
  return spec;
}

// A URL as the event data writes it: every member, as the URLs of the
// events have always been written. User information is never shown.
nlohmann::json urlJSON(const util::URL& u) {
  // User is null when the URL has none and an empty object when it has some, so a reader sees that
  // it exists but not what it is.
  return {
      {"Scheme", u.Scheme},
      {"Opaque", u.Opaque},
      {"User", u.User.empty() ? nlohmann::json(nullptr) : nlohmann::json::object()},
      {"Host", u.Host},
      {"Path", u.Path},
      {"RawPath", u.RawPath},
      {"ForceQuery", u.ForceQuery},
      {"RawQuery", u.RawQuery},
      {"Fragment", u.Fragment},
  };
}

// Starting from array() makes an empty list come out as [] rather than null.
nlohmann::json urlsJSON(const std::vector<util::URL>& us) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& u : us) out.push_back(urlJSON(u));
  return out;
}

std::vector<std::string> texts(const std::vector<util::URL>& us) {
  std::vector<std::string> out;
  out.reserve(us.size());
  for (const auto& u : us) out.push_back(u.String());
  return out;
}

// Serves listener and dialer tables alike; the result is the table's own shared factory pointer.
// The error from Valid is passed on unchanged, so callers can tell errDisabled and errDeprecated
// from an unknown scheme.
template <typename Table>
auto lookupFactory(const Table& table, const config::Configuration& cfg, const util::URL& uri)
    -> base::Result<typename Table::mapped_type> {
  auto it = table.find(uri.Scheme);
  if (it == table.end()) {
    return base::Fail(base::NewError("unknown address scheme " + base::Quote(uri.Scheme)));
  }
  if (auto err = it->second->Valid(cfg)) return base::Fail(err);
  return it->second;
}

}  // namespace

// Built on first use, which the language makes thread-safe for a local static, and never deleted,
// so it stays usable while other statics are destroyed. Schemes of one family share a single
// factory object.
const ListenerFactories& DefaultListenerFactories() {
  static const auto* table = [] {
    auto tcp = std::make_shared<const tcpListenerFactory>();
    auto relay = std::make_shared<const relayListenerFactory>();
    auto deprecated = std::make_shared<const deprecatedListenerFactory>();
    return new ListenerFactories{
        {"tcp", tcp},        {"tcp4", tcp},           {"tcp6", tcp},
        {"relay", relay},    {"dynamic+http", relay}, {"dynamic+https", relay},
        {"kcp", deprecated}, {"kcp4", deprecated},    {"kcp6", deprecated},
    };
  }();
  return *table;
}

// Built and kept like the listener table. Without entries for the dynamic schemes, looking up such
// an address ends in the unknown scheme error.
const DialerFactories& DefaultDialerFactories() {
  static const auto* table = [] {
    auto tcp = std::make_shared<const tcpDialerFactory>();
    // A peer is dialed at the relay where it is registered, never through a
    // pool.
    auto relay = std::make_shared<const relayDialerFactory>();
    auto deprecated = std::make_shared<const deprecatedDialerFactory>();
    return new DialerFactories{
        {"tcp", tcp},        {"tcp4", tcp},        {"tcp6", tcp},        {"relay", relay},
        {"kcp", deprecated}, {"kcp4", deprecated}, {"kcp6", deprecated},
    };
  }();
  return *table;
}

// The clock, bus and factory tables given in opts are borrowed, so they must outlive the service;
// defaults step in for null ones. The limiter, the NAT service and the warnings use clock_, so it
// must be declared ahead of them. Nothing is added to a supervisor here; NewService does that.
Service::Service(config::Wrapper& cfg, const protocol::DeviceID& myID, modelview::Model& model,
                 net::TLSContext tlsCfg, std::string bepProtocolName,
                 std::string tlsDefaultCommonName, ServiceOptions opts)
    : cfg_(cfg),
      myID_(myID),
      model_(model),
      tlsCfg_(std::move(tlsCfg)),
      bepProtocolName_(std::move(bepProtocolName)),
      tlsDefaultCommonName_(std::move(tlsDefaultCommonName)),
      clock_(opts.clock ? *opts.clock : base::RealClock()),
      bus_(opts.bus ? *opts.bus : events::Default()),
      listenerFactories_(opts.listeners ? *opts.listeners : DefaultListenerFactories()),
      dialerFactories_(opts.dialers ? *opts.dialers : DefaultDialerFactories()),
      helloTimeout_(opts.helloTimeout),
      lans_(opts.lans ? opts.lans : LANsFn(osutil::GetLans)),
      discoverer_(std::move(opts.discoverer)),
      conns_(std::make_shared<ConnQueue>(0)),
      limiter_(newLimiter(cfg, clock_)),
      natService_(opts.natService ? opts.natService
                                  : nat::NewService(myID, cfg, {.clock = &clock_})),
      warnings_(clock_),
      supervisor_(std::make_unique<base::Supervisor>(supervisorSpec("connections.Service"))) {
  // These limits apply to listeners alone, two failures and a back-off of 600 seconds, that is ten
  // minutes. The dial loop and the handler sit directly in the main supervisor, so failing
  // listeners do not count against them.
  auto listenerSpec = supervisorSpec("c.S.listenerSupervisor");
  listenerSpec.failureThreshold = 2;
  listenerSpec.failureBackoff = base::Seconds(600);
  listenerSupervisor_ = std::make_shared<base::Supervisor>(std::move(listenerSpec));
  // Both lambdas hold a bare this, which is why the destructor waits for their runs to end.
  dialLoop_ = std::make_shared<serviceFunc>("connections.Service.connect",
                                            [this](const base::Context& ctx) { connect(ctx); });
  handler_ = std::make_shared<serviceFunc>("connections.Service.handle",
                                           [this](const base::Context& ctx) { handle(ctx); });
}

std::shared_ptr<Service> NewService(config::Wrapper& cfg, const protocol::DeviceID& myID,
                                    modelview::Model& model, net::TLSContext tlsCfg,
                                    std::string bepProtocolName, std::string tlsDefaultCommonName,
                                    ServiceOptions opts) {
  auto svc =
      std::make_shared<Service>(cfg, myID, model, std::move(tlsCfg), std::move(bepProtocolName),
                                std::move(tlsDefaultCommonName), std::move(opts));
  // Done here and not in the constructor, because a weak pointer to the service needs the shared
  // pointer that owns it.
  svc->committer_ = std::make_shared<committer>(svc);
  // Subscribing before the copy is taken means that a change made in between still reaches the
  // service through the committer.
  cfg.Subscribe(svc->committer_);
  config::Configuration current = cfg.RawCopy();
  // With the same configuration on both sides no device counts as removed, and since listeners_ is
  // still empty, each usable listen address gets its listener.
  svc->CommitConfiguration(current, current);
  svc->supervisor_->Add(svc->dialLoop_);
  svc->supervisor_->Add(svc->handler_);
  svc->supervisor_->Add(svc->listenerSupervisor_);
  return svc;
}

// The order matters: with the committer gone no new commit can add listeners while the supervisor
// stops. committer_ is null when the service was constructed without NewService.
Service::~Service() {
  if (committer_) cfg_.Unsubscribe(committer_);
  cfg_.Unsubscribe(limiter_);
  supervisor_->Stop();
  // The dial loop and the handler end with their context; should the
  // supervisor have left one behind, it still uses this service.
  dialLoop_->waitStopped();
  handler_->waitStopped();
}

bool Service::CommitConfiguration(const config::Configuration& from,
                                  const config::Configuration& to) {
  auto newDevices = to.DeviceMap();
  // Forgets the warnings of devices that were in the old configuration and are missing from the
  // new one; a device that stays keeps its state.
  for (const auto& d : from.Devices.value_or(std::vector<config::DeviceConfiguration>{})) {
    if (!newDevices.contains(d.DeviceID)) warnings_.forget(d.DeviceID);
  }

  // Held to the end, so a query sees the listeners before or after the whole commit, never
  // halfway.
  sync::LockGuard g(listenersMut_);
  // The addresses that have a listener after the first loop. The second loop stops the listeners
  // whose address is not among them.
  std::set<std::string> seen;
  for (const auto& addr : config::ListenAddresses(to.Options)) {
    // An empty address asks for no listener.
    if (addr.empty()) continue;
    // Compared as configured text. An address listed twice finds the listener made for its first
    // mention, so it gets only one.
    if (listeners_.contains(addr)) {
      seen.insert(addr);
      continue;
    }
    auto uri = util::ParseURL(addr);
    // A bad address is logged and skipped; the commit goes on with the rest and still reports
    // success.
    if (!uri) {
      l().Infof("Parsing listener address {}: {}", addr, uri.error());
      continue;
    }
    auto factory = getListenerFactory(to, *uri);
    if (!factory) {
      // Disabled and deprecated addresses are expected results of a configuration, so they go to
      // the debug log; other reasons are logged at info level.
      if (base::Is(factory.error(), errDisabled)) {
        l().Debugln("Listener for", uri->String(), "is disabled");
      } else if (base::Is(factory.error(), errDeprecated)) {
        l().Debugln("Listener for", uri->String(), "is deprecated");
      } else {
        l().Infof("Listener for {}: {}", uri->String(), factory.error());
      }
      continue;
    }
    createListener(*factory, *uri, addr);
    seen.insert(addr);
  }

  for (auto it = listeners_.begin(); it != listeners_.end();) {
    const auto& [key, listener] = *it;
    // Two reasons end a listener: its address left the list, or its factory no longer accepts the
    // configuration. Switching relaysEnabled off shows the second: the relay address is still
    // listed and in seen, but Valid returns errDisabled. Switching it on again finds no entry, so
    // the first loop creates a new listener.
    if (seen.contains(key) && !listener->Factory().Valid(to)) {
      ++it;
      continue;
    }
    l().Debugln("Stopping listener", key);
    (void)listenerSupervisor_->Remove(listenerTokens_.at(key));
    // The token goes first, because key refers into the listeners_ entry that the next line
    // destroys.
    listenerTokens_.erase(key);
    it = listeners_.erase(it);
  }

  // The token doubles as the record that the NAT service is running, so a commit that leaves the
  // option alone neither adds it twice nor removes it twice.
  if (to.Options.NATEnabled && !natServiceToken_) {
    l().Debugln("Starting NAT service");
    natServiceToken_ = supervisor_->Add(natService_);
  } else if (!to.Options.NATEnabled && natServiceToken_) {
    l().Debugln("Stopping NAT service");
    (void)supervisor_->Remove(*natServiceToken_);
    natServiceToken_.reset();
  }
  return true;
}

// The caller holds listenersMut_ for writing, as both maps change here.
void Service::createListener(std::shared_ptr<const listenerFactory> factory, const util::URL& uri,
                             const std::string& key) {
  l().Debugln("Starting listener", uri.String());
  auto listener = factory->New(uri, cfg_, tlsCfg_, conns_, natService_);
  // Registered before the supervisor gets the listener, so even its first address change is
  // reported.
  listener->OnAddressesChanged([this](genericListener& l) { logListenAddressesChangedEvent(l); });
  // Filed under the configured text and not under uri.String(), since the next commit looks it up
  // by that text.
  listeners_[key] = listener;
  listenerTokens_[key] = listenerSupervisor_->Add(listener);
}

// Called back by a listener. It reads only that listener and takes no listenersMut_, so it does
// not wait for a commit in progress. The parameter l hides the logger function of the same name.
void Service::logListenAddressesChangedEvent(genericListener& l) {
  bus_.Log(events::kListenAddressesChanged, {
                                                {"address", urlJSON(l.URI())},
                                                {"lan", urlsJSON(l.LANAddresses())},
                                                {"wan", urlsJSON(l.WANAddresses())},
                                            });
}

// Duplicates are common here: a relay listener returns the same list for LAN and WAN. They are
// removed after the lock is released, as the strings are copies by then.
std::vector<std::string> Service::AllAddresses() const {
  std::vector<std::string> out;
  {
    sync::ReadGuard g(listenersMut_);
    for (const auto& [key, listener] : listeners_) {
      for (auto& t : texts(listener->LANAddresses())) out.push_back(std::move(t));
      for (auto& t : texts(listener->WANAddresses())) out.push_back(std::move(t));
    }
  }
  return util::UniqueStrings(out);
}

// Takes the WAN side only, so an address that a listener knows just as LAN does not appear.
std::vector<std::string> Service::ExternalAddresses() const {
  std::vector<std::string> out;
  {
    sync::ReadGuard g(listenersMut_);
    for (const auto& [key, listener] : listeners_) {
      for (auto& t : texts(listener->WANAddresses())) out.push_back(std::move(t));
    }
  }
  return util::UniqueStrings(out);
}

// Keyed by the configured address. A listener without a failure leaves the error field at its
// default. The listeners are asked under the read lock, so their own locks are taken inside
// listenersMut_.
std::map<std::string, ListenerStatus> Service::Status() const {
  std::map<std::string, ListenerStatus> out;
  sync::ReadGuard g(listenersMut_);
  for (const auto& [key, listener] : listeners_) {
    ListenerStatus s;
    if (auto err = listener->Error()) s.error = err.Text();
    s.lanAddresses = texts(listener->LANAddresses());
    s.wanAddresses = texts(listener->WANAddresses());
    out[key] = std::move(s);
  }
  return out;
}

// The first listener with a known type decides, in map order. Relay listeners always say "unknown"
// and are passed over; with no better answer, or no listeners at all, the result is "unknown".
std::string Service::NATType() const {
  sync::ReadGuard g(listenersMut_);
  for (const auto& [key, listener] : listeners_) {
    if (std::string t = listener->NATType(); t != "unknown") return t;
  }
  return "unknown";
}

// Judged against the configuration passed in, not the one in cfg_: during a commit this must be
// the new one.
base::Result<std::shared_ptr<const listenerFactory>> Service::getListenerFactory(
    const config::Configuration& cfg, const util::URL& uri) const {
  return lookupFactory(listenerFactories_, cfg, uri);
}

// The dialer counterpart, with the same errors for an unknown scheme or a factory that refuses the
// configuration.
base::Result<std::shared_ptr<const dialerFactory>> Service::getDialerFactory(
    const config::Configuration& cfg, const util::URL& uri) const {
  return lookupFactory(dialerFactories_, cfg, uri);
}

}  // namespace tw::connections
