/*
 * Talks to one discovery server: Serve keeps the device announced, Lookup asks for the addresses
 * of others. parseOptions splits the configured URL into the bare address and the client's
 * options, and NewGlobal turns a given id into a pin. Two HTTP clients are used, and only the
 * announcing one carries the device certificate. Every response passes through checked, which
 * applies the pin. The announcing loop is driven by a timer whose next delay sendAnnouncement
 * returns, and the outcome is kept under a mutex for Error.
 */
#include "discover/global.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/select.h"
#include "discover/debug.h"
#include "discover/global_internal.h"
#include "util/url.h"

namespace tw::discover {

namespace {

const base::Error errNotAnnounced = base::NewError("not announced");
const base::Error errNoLookups = base::NewError("lookups not supported");
const base::Error errNotTLS = base::NewError("security: not TLS");
const base::Error errNoCertificates = base::NewError("security: no certificates");
const base::Error errIncorrectID = base::NewError("security: incorrect device id");

// The first value of key in the query, if the key is there.
std::optional<std::string> first(const std::vector<std::pair<std::string, std::string>>& q,
                                 std::string_view key) {
  // A key with an empty value gives an empty string, which is not the same as an absent key.
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// A header that holds a decimal integer above 0; none otherwise.
std::optional<int64_t> positiveSeconds(const std::string& v) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be the number: "60" gives 60, while "0", "-5", "60s" and a date give none.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty() || n <= 0) return std::nullopt;
  return n;
}

// The pin: the first certificate must be the device's.
base::Error checkPeer(const protocol::DeviceID& id, const std::vector<net::Certificate>& chain) {
  if (chain.empty()) return errNoCertificates;
  if (protocol::NewDeviceID(chain[0]) != id) return errIncorrectID;
  return {};
}

httpclient::Options clientOptions(const serverOptions& opts,
                                  const std::optional<protocol::DeviceID>& id,
                                  const tlsutil::Certificate* cert, base::Duration timeout) {
  httpclient::Options o;
  o.connectTimeout = timeout;
  o.timeout = timeout;
  o.insecure = opts.insecure;
  // Lookups pass null here, so their client has no certificate to present and does not tell the
  // server who asks.
  if (cert != nullptr) o.clientCertificate = *cert;
  // Checked during the handshake, so nothing reaches an impostor; the
  // answer is checked again for what a handshake cannot show.
  if (id) {
    o.peerCheck = [id = *id](const std::vector<net::Certificate>& chain) {
      return checkPeer(id, chain);
    };
  }
  return o;
}

}  // namespace

base::Result<std::pair<std::string, serverOptions>> parseOptions(std::string_view server) {
  auto u = util::ParseURL(server);
  if (!u) return base::Fail(u.error());
  auto q = util::ParseQuery(u->RawQuery);
  serverOptions opts;
  // A missing id and an empty one both end as "", which means no pin.
  opts.id = first(q, "id").value_or("");
  // Presence is enough: "insecure=" and "insecure=0" both switch the option on, and only "false"
  // leaves it off.
  auto flag = [&q](std::string_view key) {
    auto v = first(q, key);
    return v && *v != "false";
  };
  // A pinned id implies insecure, because the server is then recognised by its device ID in
  // checkPeer.
  opts.insecure = !opts.id.empty() || flag("insecure");
  opts.noAnnounce = flag("noannounce");
  opts.noLookup = flag("nolookup");
  if (u->Scheme == "http") {
    if (!opts.insecure) return base::Fail(base::NewError("http without insecure not supported"));
    // An announcement proves the device by its TLS client certificate, which plain http cannot
    // carry.
    if (!opts.noAnnounce) {
      return base::Fail(base::NewError("http without noannounce not supported"));
    }
  } else if (u->Scheme != "https") {
    return base::Fail(base::NewError("unsupported scheme " + u->Scheme));
  }
  u->RawQuery.clear();
  u->ForceQuery = false;
  return std::pair{u->String(), opts};
}

base::Result<std::shared_ptr<FinderService>> NewGlobal(
    std::string_view server, const tlsutil::Certificate& cert,
    std::shared_ptr<const AddressLister> addrList, GlobalOptions opts) {
  auto parsed = parseOptions(server);
  if (!parsed) return base::Fail(parsed.error());
  std::optional<protocol::DeviceID> id;
  if (!parsed->second.id.empty()) {
    // A bad id fails here, at creation, and not at the first request.
    auto d = protocol::DeviceIDFromString(parsed->second.id);
    if (!d) return base::Fail(d.error());
    id = *d;
  }
  return std::shared_ptr<FinderService>(std::make_shared<globalClient>(
      std::move(parsed->first), parsed->second, id, cert, std::move(addrList), opts));
}

globalClient::globalClient(std::string server, serverOptions opts,
                           std::optional<protocol::DeviceID> id, const tlsutil::Certificate& cert,
                           std::shared_ptr<const AddressLister> addrList, GlobalOptions gopts)
    : server_(std::move(server)),
      addrList_(std::move(addrList)),
      id_(id),
      noAnnounce_(opts.noAnnounce),
      noLookup_(opts.noLookup),
      clock_(gopts.clock ? *gopts.clock : base::RealClock()),
      bus_(gopts.bus ? *gopts.bus : events::Default()),
      announceClient_(clientOptions(opts, id, &cert, gopts.requestTimeout)),
      queryClient_(clientOptions(opts, id, nullptr, gopts.requestTimeout)) {
  // Until the first announcement has been tried, Error reports this; a client that does not
  // announce starts with no error.
  if (!noAnnounce_) err_ = errNotAnnounced;
}

base::Error globalClient::Error() const {
  std::lock_guard lk(mu_);
  return err_;
}

void globalClient::setError(base::Error err) {
  std::lock_guard lk(mu_);
  err_ = std::move(err);
}

base::Result<httpclient::Response> globalClient::checked(
    base::Result<httpclient::Response> r) const {
  // Failures and answers from servers without a pin pass through unchanged.
  if (!r || !id_) return r;
  // An http URL with an id and noannounce gets past parseOptions, but its answers end here, since
  // a pin needs a certificate.
  if (!r->tls) return base::Fail(errNotTLS);
  if (auto err = checkPeer(*id_, r->peerCertificates)) return base::Fail(err);
  return r;
}

base::Result<std::vector<std::string>> decodeLookupAnswer(std::string_view body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) {
      return base::Fail(base::NewError(std::string("json: cannot unmarshal ") + j.type_name() +
                                       " into announcement"));
    }
    std::vector<std::string> addrs;
    // Missing or null addresses count as an empty list, not as a failure. A wrong type, such as a
    // number in the list, throws in get and becomes an error below.
    if (auto it = j.find("addresses"); it != j.end() && !it->is_null()) {
      addrs = it->get<std::vector<std::string>>();
    }
    return addrs;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::NewError(e.what()));
  }
}

LookupResult globalClient::Lookup(const protocol::DeviceID& device) {
  // No request is made, and the error carries an hour as its cache time, since asking again would
  // change nothing.
  if (noLookup_) return std::unexpected(FinderError(errNoLookups, kNoLookupCacheFor));
  auto u = util::ParseURL(server_);
  if (!u) return std::unexpected(FinderError(u.error()));
  u->RawQuery = "device=" + util::QueryEscape(device.String());
  const std::string url = u->String();

  httpclient::Request req;
  req.url = url;
  req.maxBodyBytes = kMaxLookupAnswerBytes;
  auto resp = checked(queryClient_.Do(req));
  if (!resp) {
    l().Debugln("globalClient.Lookup", url, resp.error());
    return std::unexpected(FinderError(resp.error()));
  }
  // Any status but 200 is an error, 404 for an unknown device included. "Retry-After: 60" attaches
  // 60 seconds to it; without a usable header it carries no time of its own.
  if (resp->statusCode != 200) {
    l().Debugln("globalClient.Lookup", url, resp->status);
    base::Error err = base::NewError(resp->status);
    if (auto secs = positiveSeconds(resp->Header("Retry-After"))) {
      return std::unexpected(FinderError(err, base::Seconds(*secs)));
    }
    return std::unexpected(FinderError(err));
  }
  auto addrs = decodeLookupAnswer(resp->body);
  if (!addrs) return std::unexpected(FinderError(addrs.error()));
  return std::move(*addrs);
}

base::Error globalClient::Serve(const base::Context& ctx) {
  if (noAnnounce_) {
    // There is nothing to announce, but Serve still has to run until it is cancelled or stopped.
    base::Select(ctx.OnDone(), stop_.OnRecv());
    return {};
  }
  auto sub = bus_.Subscribe(events::kListenAddressesChanged);
  // The zero delay makes the timer fire at once, so the first announcement does not wait for an
  // address change.
  base::Timer timer = clock_.NewTimer(base::Duration());
  while (true) {
    base::Time t;
    events::Event ev;
    switch (
        base::Select(sub->C().OnRecv(&ev), timer.C().OnRecv(&t), ctx.OnDone(), stop_.OnRecv())) {
      case 0:
        // A tick that fired meanwhile is dropped with the old schedule.
        timer.Stop();
        (void)timer.C().TryRecv();
        // Each change starts the two seconds afresh, so a burst gives one announcement: changes at
        // 0 s and 1 s lead to a single one at 3 s.
        timer.Reset(kAnnounceAfterChange);
        eventsSeen_++;
        continue;
      case 1:
        // The request runs inside the loop, so the next delay counts from its end and
        // announcements never overlap.
        timer.Reset(sendAnnouncement(ctx));
        continue;
      default:
        timer.Stop();
        bus_.Unsubscribe(sub);
        return {};
    }
  }
}

void globalClient::Stop() {
  // Stop may be called repeatedly and from several threads; the channel is closed only once.
  std::call_once(stopOnce_, [this] { stop_.Close(); });
}

// Makes one attempt, records its outcome for Error and returns how long Serve waits before the
// next.
base::Duration globalClient::sendAnnouncement(const base::Context& ctx) {
  std::vector<std::string> addrs;
  if (addrList_) addrs = addrList_->ExternalAddresses();
  // Having no addresses is not a failure: nothing is sent, an earlier error is cleared, and the
  // list is looked at again after five minutes.
  if (addrs.empty()) {
    setError({});
    return kAnnounceRetryInterval;
  }
  const std::string body = nlohmann::json{{"addresses", addrs}}.dump();
  l().Debugf("Announcement: {}", body);

  httpclient::Request req;
  req.method = "POST";
  req.url = server_;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body;
  req.ctx = ctx;
  req.bodySink = [](std::span<const char>) { return base::Error(); };  // not read
  auto resp = checked(announceClient_.Do(req));
  if (!resp) {
    l().Debugln("announce POST:", resp.error());
    setError(resp.error());
    return kAnnounceRetryInterval;
  }
  l().Debugln("announce POST:", resp->status);
  if (resp->statusCode >= 200 && resp->statusCode <= 299) {
    setError({});
    // The server may choose the renewal time: "Reannounce-After: 600" means ten minutes in place
    // of the usual thirty.
    if (auto secs = positiveSeconds(resp->Header("Reannounce-After"))) {
      l().Debugln("announce Reannounce-After:", *secs);
      return base::Seconds(*secs);
    }
    return kReannounceInterval;
  }
  l().Debugln("announce POST:", resp->status);
  setError(base::NewError(resp->status));
  // After a refusal the server's wish comes first, and the five-minute retry applies only without
  // a usable header.
  if (auto secs = positiveSeconds(resp->Header("Retry-After"))) {
    l().Debugln("announce Retry-After:", *secs);
    return base::Seconds(*secs);
  }
  return kAnnounceRetryInterval;
}

}  // namespace tw::discover
