/*
 * Serves a pool by running one relay client after another on the thread that called Serve. The
 * pool document is fetched and decoded to URLs, these are ordered by probed latency, and each in
 * turn gets a client that is published in client_ and blocks in its own Serve. While client_ is
 * set, Error, Latency and URI answer from it; between relays they give the recorded error or a
 * default. stop_ ends the loop, and mut_ guards what other threads read meanwhile.
 */
#include "relay/client/dynamic.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "dialer/public.h"
#include "relay/client/debug.h"
#include "relay/client/static.h"

namespace tw::relay::client {

const base::Error ErrNoConnectableRelay = base::NewError("could not find a connectable relay");

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The member named name in any letter case, an exact match first; null
// when there is none.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

}  // namespace

base::Result<std::vector<std::string>> decodePoolDocument(std::string_view body) {
  // Tested before parsing, so an oversized body costs no parse. The limit itself passes: 10485760
  // bytes are parsed, one more fails.
  if (body.size() > kMaxPoolDocumentBytes) {
    return base::Fail(
        base::NewError(fmt::format("pool document exceeds {} bytes", kMaxPoolDocumentBytes)));
  }
  // The false turns exceptions off: a syntax error gives a discarded value, tested next, instead
  // of a throw.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return base::Fail(base::NewError("pool document: invalid JSON"));
  if (!doc.is_object()) return base::Fail(base::NewError("pool document: not an object"));
  std::vector<std::string> urls;
  const nlohmann::json* relays = member(doc, "relays");
  if (relays == nullptr || relays->is_null()) return urls;
  if (!relays->is_array()) return base::Fail(base::NewError("pool document: relays: not a list"));
  for (const auto& r : *relays) {
    if (r.is_null()) {
      // A null entry, like one without a url, becomes an empty text instead of failing the whole
      // document; Serve skips the texts that do not parse.
      urls.emplace_back();
      continue;
    }
    if (!r.is_object()) {
      return base::Fail(base::NewError("pool document: relay entry: not an object"));
    }
    const nlohmann::json* u = member(r, "url");
    if (u == nullptr || u->is_null()) {
      urls.emplace_back();
    } else if (u->is_string()) {
      urls.push_back(u->get<std::string>());
    } else {
      return base::Fail(base::NewError("pool document: url: not a text"));
    }
  }
  return urls;
}

base::Result<base::Duration> probeLatency(const util::URL& relay) {
  // A steady clock, so that setting the system time cannot distort the result. The time is taken
  // before Close, which is therefore not counted.
  const auto start = std::chrono::steady_clock::now();
  auto conn = dialer::DialTimeout("tcp", relay.Host, kProbeTimeout);
  if (!conn) return base::Fail(conn.error());
  base::Duration took = std::chrono::steady_clock::now() - start;
  (void)(*conn)->Close();
  return took;
}

std::vector<std::string> relayAddressesOrder(const std::vector<std::string>& addrs,
                                             const LatencyProbeFn& probe, rand::PseudoRandom& rng) {
  std::map<int64_t, std::vector<std::string>> buckets;
  for (const auto& a : addrs) {
    base::Duration latency = kUnreachableLatency;
    if (auto u = util::ParseURL(a)) {
      if (auto took = probe(*u)) latency = *took;
    }
    // Integer division makes the key: 48 ms gives 0, 51 ms gives 1, and the 1 hour of an
    // unreachable relay gives 3600000 / 50 = 72000. The map iterates its keys in ascending order,
    // so the faster buckets are tried first.
    buckets[latency / base::kMillisecond / 50].push_back(a);
  }
  std::vector<std::string> out;
  for (auto& [key, bucket] : buckets) {
    // A Fisher-Yates shuffle from the back: i runs from size - 1 down to 1 and swaps with an index
    // from 0 to i, itself included. A bucket of one draws no random number.
    for (size_t i = bucket.size(); i-- > 1;) {
      std::swap(bucket[i], bucket[static_cast<size_t>(rng.Intn(static_cast<int>(i) + 1))]);
    }
    out.insert(out.end(), bucket.begin(), bucket.end());
  }
  return out;
}

std::shared_ptr<RelayClient> newDynamicClient(const util::URL& uri,
                                              const tlsutil::Certificate& certs,
                                              std::shared_ptr<InvitationQueue> invitations,
                                              base::Duration timeout, ClientOptions opts) {
  return std::make_shared<dynamicClient>(uri, certs, std::move(invitations), timeout,
                                         std::move(opts));
}

// closeInvitationsOnFinish_ must stay declared before invitations_: members are initialised in
// declaration order, and the null test has to see the argument before it is moved from.
dynamicClient::dynamicClient(util::URL pooladdr, tlsutil::Certificate certs,
                             std::shared_ptr<InvitationQueue> invitations, base::Duration timeout,
                             ClientOptions opts)
    : pooladdr_(std::move(pooladdr)),
      certs_(std::move(certs)),
      closeInvitationsOnFinish_(invitations == nullptr),
      timeout_(timeout),
      opts_(std::move(opts)),
      invitations_(invitations ? std::move(invitations) : std::make_shared<InvitationQueue>(0)) {
  // Made once, before Serve, so that a Stop that comes first still counts.
  auto [ctx, raise] = base::WithCancel(base::Background());
  stop_ = ctx;
  raiseStop_ = std::move(raise);
}

dynamicClient::~dynamicClient() { raiseStop_(); }

void dynamicClient::setErr(base::Error err) {
  std::unique_lock g(mut_);
  err_ = std::move(err);
}

void dynamicClient::Serve() {
  // Its destructor runs on each return path, the early ones too. A queue this client made is
  // closed, so that a receiver learns of the end, and replaced by a fresh one; a queue the owner
  // passed in stays open.
  struct finish {
    dynamicClient* c;
    ~finish() {
      std::unique_lock g(c->mut_);
      if (c->closeInvitationsOnFinish_) {
        c->invitations_->Close();
        c->invitations_ = std::make_shared<InvitationQueue>(0);
      }
    }
  } finished{this};
  if (stop_.Done()) return;

  util::URL fetchURL = pooladdr_;
  // Drops 8 characters, so "dynamic+https" becomes "https". NewClient picks this client just for
  // schemes with that prefix; substr would throw on a shorter text.
  fetchURL.Scheme = fetchURL.Scheme.substr(std::string_view("dynamic+").size());
  l().Debugln(String(), "looking up dynamic relays");
  const PoolFetchFn fetch = opts_.fetch ? opts_.fetch : PoolFetchFn(fetchPoolDocument);
  auto body = fetch(fetchURL.String(), stop_);
  if (!body) {
    l().Debugln(String(), "failed to lookup dynamic relays", body.error());
    return setErr(body.error());
  }
  auto listed = decodePoolDocument(*body);
  if (!listed) {
    l().Debugln(String(), "failed to lookup dynamic relays", listed.error());
    return setErr(listed.error());
  }
  std::vector<std::string> addrs;
  for (const auto& text : *listed) {
    auto u = util::ParseURL(text);
    if (!u) {
      l().Debugln("failed to parse dynamic relay address", text, u.error());
      continue;
    }
    l().Debugln("found", u->String());
    addrs.push_back(u->String());
  }

  const LatencyProbeFn probe = opts_.probe ? opts_.probe : LatencyProbeFn(probeLatency);
  for (const auto& text : relayAddressesOrder(addrs, probe, rand::Pseudo())) {
    if (stop_.Done()) {
      l().Debugln(String(), "stopping");
      // Leaves no error behind after a stop. A stop during the last relay does not come back to
      // this check: the loop runs out and ErrNoConnectableRelay is recorded.
      return setErr({});
    }
    auto u = util::ParseURL(text);
    if (!u) {
      l().Debugln(String(), "skipping relay", text, u.error());
      continue;
    }
    // Passing the queue on lets invitations from all the relays arrive where the owner already
    // listens, and leaves closing it to finish.
    auto c = NewClient(*u, certs_, Invitations(), timeout_, opts_);
    if (!c) continue;
    {
      // The lock covers the assignment alone. Held across the Serve below, it would block Stop and
      // the getters for as long as the relay connection lasts.
      std::unique_lock g(mut_);
      client_ = *c;
    }
    // A Stop between the check above and storing the client found none to
    // stop; a static client stopped before its Serve ends it at once.
    if (stop_.Done()) (*c)->Stop();
    (*c)->Serve();
    {
      std::unique_lock g(mut_);
      client_ = nullptr;
    }
  }
  l().Debugln(String(), "could not find a connectable relay");
  setErr(ErrNoConnectableRelay);
}

void dynamicClient::Stop() {
  std::shared_lock g(mut_);
  // Raised before client_ is looked at: if no client is stored yet, the serve thread finds the
  // signal in its check after storing one.
  raiseStop_();
  // Waits for that client's Serve; the serve thread takes the write lock
  // only after it has returned.
  if (client_) client_->Stop();
}

base::Error dynamicClient::Error() const {
  std::shared_lock g(mut_);
  // The error of a relay's client goes with that client; err_ holds just what this client's Serve
  // recorded.
  return client_ ? client_->Error() : err_;
}

std::shared_ptr<InvitationQueue> dynamicClient::Invitations() const {
  std::shared_lock g(mut_);
  return invitations_;
}

base::Duration dynamicClient::Latency() const {
  std::shared_lock g(mut_);
  return client_ ? client_->Latency() : kUnreachableLatency;
}

std::shared_ptr<const util::URL> dynamicClient::URI() const {
  std::shared_lock g(mut_);
  return client_ ? client_->URI() : nullptr;
}

std::string dynamicClient::String() const {
  // URI() takes mut_ itself, so String must not be called with the lock held, as a shared_mutex is
  // not recursive.
  auto uri = URI();
  return fmt::format("DynamicClient:{}:{}@{}", static_cast<const void*>(this),
                     uri ? uri->String() : "<nil>", pooladdr_.String());
}

}  // namespace tw::relay::client
