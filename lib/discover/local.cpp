// The local finder: the sending task announces the listener addresses, the
// receiving task registers what others announce.
#include "discover/local.h"

#include <fmt/format.h>

#include <charconv>
#include <deque>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/quote.h"
#include "base/select.h"
#include "dialer/lookup.h"
#include "discover/debug.h"
#include "discover/local.pb.h"
#include "net/addr.h"
#include "rand/random.h"
#include "util/url.h"

namespace tw::discover {

std::optional<net::IP> SystemResolve(const std::string& host, base::Duration timeout) {
  // Both families are asked for in one query. Fixing the socket type keeps getaddrinfo from
  // listing an address once for each type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  // The closure owns copies of the name and the hints, so it does not depend on this call's stack
  // frame.
  const std::string h = host;
  auto list = dialer::LookupWithin(
      [h, hints](addrinfo** out) { return ::getaddrinfo(h.c_str(), nullptr, &hints, out); }, host,
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.Nanoseconds()));
  if (!list) return std::nullopt;
  // The first IPv4 address, else the first IPv6 one.
  std::optional<net::IP> v6;
  // An IPv4 address returns at once, while the first IPv6 one is only kept in reserve. A list of
  // two IPv6 addresses followed by an IPv4 one thus gives the IPv4 one.
  for (addrinfo* a = list->get(); a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      return net::IPFromBytes({reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4});
    }
    if (a->ai_family == AF_INET6 && !v6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      v6 = net::IPFromBytes({reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16});
    }
  }
  return v6;
}

namespace {

// A hexadecimal dump, 16 bytes a line with the offset and the printable
// characters.
std::string hexDump(std::span<const uint8_t> data) {
  std::string out;
  for (size_t off = 0; off < data.size(); off += 16) {
    const size_t n = std::min<size_t>(16, data.size() - off);
    out += fmt::format("{:08x}  ", off);
    // Runs over all 16 columns even on a short last line, so the text column stays aligned. With
    // 20 bytes the second line starts at 00000010 and has four hex pairs and twelve blank cells.
    for (size_t i = 0; i < 16; i++) {
      out += i < n ? fmt::format("{:02x} ", data[off + i]) : "   ";
      if (i == 7) out += " ";
    }
    out += " |";
    for (size_t i = 0; i < n; i++) {
      const uint8_t c = data[off + i];
      out += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
    }
    out += "|\n";
  }
  return out;
}

std::string urlDebug(const util::URL& u) {
  // The doubled braces are fmt's escape for a single one.
  return fmt::format("util.URL{{Scheme:{}, Opaque:{}, Host:{}, Path:{}, RawQuery:{}}}",
                     base::Quote(u.Scheme), base::Quote(u.Opaque), base::Quote(u.Host),
                     base::Quote(u.Path), base::Quote(u.RawQuery));
}

// Parses a decimal port the way the address texts are read.
std::optional<int> parsePort(std::string_view p) {
  int v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // The whole text must be digits in range: "", "22027x", "+80" and "70000" all fail, and so does
  // a number too large for int. Port 0 is accepted.
  if (ec != std::errc() || end != p.data() + p.size() || v < 0 || v > 65535) return std::nullopt;
  return v;
}

// Two threads share this object. The receiving one fills cache_, which Lookup reads from any
// thread, and nudges the sending one through forcedBcastTick_; ctx_ ends both. The beacon itself
// runs under supervisor_, and only once Serve is called, so the tasks may already be waiting on it
// before then.
class localClient final : public FinderService {
 public:
  localClient(const protocol::DeviceID& myID, std::string name,
              std::shared_ptr<beacon::Interface> beacon,
              std::shared_ptr<const AddressLister> addrList, const LocalOptions& opts)
      : myID_(myID),
        name_(std::move(name)),
        beacon_(std::move(beacon)),
        addrList_(std::move(addrList)),
        clock_(opts.clock ? *opts.clock : base::RealClock()),
        bus_(opts.bus ? *opts.bus : events::Default()),
        resolve_(opts.resolve ? opts.resolve : ResolveFn(SystemResolve)),
        supervisor_(base::SupervisorSpec{.name = "local",
                                         .clock = opts.clock,
                                         .log = [](std::string_view line) { l().Debugln(line); }}) {
    supervisor_.Add(beacon_);
    auto [ctx, cancel] = base::WithCancel(base::Context());
    ctx_ = ctx;
    cancel_ = cancel;
    recvTask_ = std::thread([this] { recvAnnouncements(); });
    sendTask_ = std::thread([this] { sendLocalAnnouncements(); });
  }

  ~localClient() override {
    // The order matters: cancelling releases both tasks from their waits, and the joins make sure
    // that neither still uses a field when the fields are destroyed.
    cancel_();
    recvTask_.join();
    sendTask_.join();
    supervisor_.Stop();
  }

  localClient(const localClient&) = delete;
  localClient& operator=(const localClient&) = delete;

  LookupResult Lookup(const protocol::DeviceID& device) override {
    // An entry serves while it is younger than 90 s, so at exactly 90 s it no longer does. An
    // unknown or expired device gives an empty list and not an error.
    if (auto e = cache_.Get(device); e && clock_.Now().Sub(e->when) < kCacheLifeTime) {
      return e->Addresses;
    }
    return std::vector<std::string>{};
  }
  std::optional<CacheMap> Cache() const override { return cache_.Cache(); }
  base::Error Error() const override { return beacon_->Error(); }
  std::string String() const override { return name_; }
  base::Error Serve(const base::Context& ctx) override { return supervisor_.Serve(ctx); }
  void Stop() override { supervisor_.Stop(); }

 private:
  // ---- Sending ----

  void sendLocalAnnouncements() {
    // Drawn once for each client, so a restarted device announces a new number and its peers take
    // it as new in registerDevice.
    const int64_t instanceID = rand::Int63();
    base::Ticker ticker = clock_.NewTicker(kBroadcastInterval);
    std::vector<uint8_t> pkt;
    while (!ctx_.Done()) {
      // The first announcement goes out before any waiting. A round without addresses is skipped,
      // and the next tick looks again.
      if (announcementPkt(instanceID, pkt)) {
        if (beacon_->Send(pkt, ctx_)) return;
      }
      base::Time t;
      // Forced announcements do not shift the ticker's period.
      if (base::Select(ticker.C().OnRecv(&t), forcedBcastTick_.OnRecv(&t), ctx_.OnDone()) == 2) {
        return;
      }
    }
  }

  // The announcement into pkt (its buffer reused); false when there is no
  // address to announce.
  bool announcementPkt(int64_t instanceID, std::vector<uint8_t>& pkt) {
    Announce msg;
    msg.Addresses = addrList_->AllAddresses();
    if (msg.Addresses.empty()) return false;
    msg.ID = myID_;
    msg.InstanceID = instanceID;
    pkt.clear();
    // The magic goes out with its highest byte first, 3E A7 D9 0B, as recvAnnouncements reads it
    // back. The message follows directly behind these four bytes.
    pkt.push_back(static_cast<uint8_t>(kMagic >> 24));
    pkt.push_back(static_cast<uint8_t>(kMagic >> 16));
    pkt.push_back(static_cast<uint8_t>(kMagic >> 8));
    pkt.push_back(static_cast<uint8_t>(kMagic));
    msg.MarshalAppend(pkt);
    return true;
  }

  // ---- Receiving ----

  void recvAnnouncements() {
    // Only this task touches the warned sources.
    std::set<std::string> warned;
    // Holds the same sources as the set, in order of arrival, so the oldest can be found. The
    // 257th source pushes out the first, which is warned about again if it is heard later.
    std::deque<std::string> warnedOrder;
    for (;;) {
      auto r = beacon_->Recv(ctx_);
      // A failed receive, as on cancellation, ends the task.
      if (!r) return;
      const auto& buf = r->data;
      const std::string& src = r->src;
      if (buf.size() < 4) {
        l().Debugf("discover: short packet from {}", src);
        continue;
      }
      // Each byte is widened before the shift, because a plain uint8_t would become a signed int
      // and a high first byte would reach its sign bit.
      const uint32_t magic = uint32_t{buf[0]} << 24 | uint32_t{buf[1]} << 16 |
                             uint32_t{buf[2]} << 8 | uint32_t{buf[3]};
      if (magic == kV13Magic) {
        if (warned.insert(src).second) {
          warnedOrder.push_back(src);
          if (warnedOrder.size() > kMaxWarnedSources) {
            warned.erase(warnedOrder.front());
            warnedOrder.pop_front();
          }
          l().Warnf(
              "Incompatible (v0.13) local discovery packet from {} - upgrade that device to "
              "connect",
              src);
        }
        continue;
      }
      if (magic != kMagic) {
        l().Debugf("discover: Incorrect magic {:x} from {}", magic, src);
        continue;
      }
      Announce pkt;
      if (auto err = pkt.Unmarshal(std::span(buf).subspan(4))) {
        l().Debugf("discover: Failed to unmarshal local announcement from {}:\n{}", src,
                   hexDump(buf));
        continue;
      }
      l().Debugf("discover: Received local announcement from {} for {}", src, pkt.ID);
      // The device can hear its own announcements. Without this it would register itself as a peer
      // and answer itself.
      if (pkt.ID == myID_) continue;
      if (registerDevice(src, pkt)) {
        // The result is ignored so that receiving does not wait for the sender. If the sender is
        // busy the nudge may be lost, and the regular ticker still announces.
        base::Time now = clock_.Now();
        (void)forcedBcastTick_.TrySend(now);
      }
    }
  }

  // The announced address as this device may dial it, or none.
  std::optional<std::string> checkAddress(const std::string& addr, const std::string& src,
                                          const base::Time& deadline) {
    auto u = util::ParseURL(addr);
    if (!u) return std::nullopt;
    auto hp = net::SplitHostPort(u->Host);
    if (!hp || !parsePort(hp->second)) return std::nullopt;
    std::optional<net::IP> ip;
    if (!hp->first.empty()) {
      ip = net::ParseIP(hp->first);
      if (!ip) {
        // Names share one deadline: if the first takes 1.5 s of the 2 s, the next gets 0.5 s. Once
        // the time is used up, further names are dropped without a query, but numeric hosts still
        // pass.
        const base::Duration left = deadline.Sub(clock_.Now());
        if (left <= base::Duration()) return std::nullopt;
        ip = resolve_(hp->first, left);
        if (!ip) return std::nullopt;
      }
    }
    // A resolved name is returned as announced, not as its IP; the lookup only shows that it
    // resolves and is not unspecified.
    if (ip && !ip->IsUnspecified()) {
      l().Debugf("discover: Accepted address {} verbatim", addr);
      return addr;
    }
    // An unspecified host stands for the host the packet came from.
    auto shp = net::SplitHostPort(src);
    if (!shp || !parsePort(shp->second)) return std::nullopt;
    auto srcIP = net::ParseIP(shp->first);
    if (!srcIP) return std::nullopt;
    // A scheme bound to one IP family cannot take a source address of the other, so such an
    // address is dropped.
    if (u->Scheme == "tcp4" && !srcIP->v4) return std::nullopt;
    if (u->Scheme == "tcp6" && srcIP->v4) return std::nullopt;
    std::string host = srcIP->String();
    // A link-local source is reachable only through the interface it came
    // in on: keep its zone, or the address cannot be dialled.
    if (const size_t pct = shp->first.find('%');
        srcIP->IsLinkLocalUnicast6() && pct != std::string::npos) {
      host += shp->first.substr(pct);
    }
    util::URL nu = *u;
    nu.Host = net::JoinHostPort(host, hp->second);
    l().Debugf("discover: Reconstructed URL is {}", urlDebug(nu));
    const std::string text = nu.String();
    l().Debugf("discover: Replaced address {} in {} to get {}",
               ip ? ip->String() : std::string("<nil>"), addr, text);
    return text;
  }

  // Stores what the announcement says; true when the device is new (not
  // heard within kCacheLifeTime, or with another instance ID). Called only
  // on the receiving task.
  bool registerDevice(const std::string& src, const Announce& pkt) {
    const base::Time now = clock_.Now();
    auto prev = cache_.Get(pkt.ID);
    const bool isNew =
        !prev || now.Sub(prev->when) > kCacheLifeTime || prev->instanceID != pkt.InstanceID;
    l().Debugln("discover: Registering addresses for", pkt.ID);

    std::vector<std::string> valid;
    const base::Time deadline = now.Add(kLookupBudget);
    const size_t n = std::min(pkt.Addresses.size(), kMaxAnnouncedAddresses);
    // Counts the addresses looked at, not those accepted, so 32 bad ones at the front use up the
    // allowance.
    for (size_t i = 0; i < n; i++) {
      if (auto a = checkAddress(pkt.Addresses[i], src, deadline)) valid.push_back(std::move(*a));
    }

    // A device already in the cache, even an expired one, is overwritten in place and needs no
    // room. Only an unknown one at the limit makes another leave, which keeps the count at 1024.
    if (!prev && cache_.Len() >= kMaxLocalDevices) evictOldest();
    // Stored even when no address was accepted, so the next announcement does not count as new.
    // The time is read again because resolving may have taken seconds since now was read.
    cache_.Set(
        pkt.ID,
        CacheEntry{
            .Addresses = valid, .when = clock_.Now(), .found = true, .instanceID = pkt.InstanceID});
    if (isNew) {
      // Posted after the entry is stored, so whoever reacts to the event with a lookup finds the
      // addresses.
      bus_.Log(events::kDeviceDiscovered, {{"device", pkt.ID.String()}, {"addrs", valid}});
    }
    return isNew;
  }

  void evictOldest() {
    // Scans a copy of the cache, so its cost grows with the number of devices. Among equal times
    // the first one met goes, and an empty cache is left alone.
    CacheMap all = cache_.Cache();
    auto oldest = all.begin();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (it->second.when.Before(oldest->second.when)) oldest = it;
    }
    if (oldest != all.end()) cache_.Delete(oldest->first);
  }

  // Set at construction.
  const protocol::DeviceID myID_;
  const std::string name_;
  const std::shared_ptr<beacon::Interface> beacon_;
  const std::shared_ptr<const AddressLister> addrList_;
  // The clock and the bus are borrowed and must outlive this object and its threads.
  base::Clock& clock_;
  events::Logger& bus_;
  const ResolveFn resolve_;
  base::Supervisor supervisor_;
  cache cache_;
  // The receiving task asks the sending task for an announcement now.
  base::Chan<base::Time> forcedBcastTick_{0};
  base::Context ctx_;  // ends both tasks
  std::function<void()> cancel_;
  // Last, so they start after everything they use exists.
  std::thread recvTask_;
  std::thread sendTask_;
};

}  // namespace

base::Result<std::shared_ptr<FinderService>> NewLocal(const protocol::DeviceID& myID,
                                                      const std::string& addr,
                                                      std::shared_ptr<const AddressLister> addrList,
                                                      LocalOptions opts) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return base::Fail(hp.error());
  // The host part alone picks the kind: ":22027" has none and gives a broadcast beacon on port
  // 22027, while "[ff12::8384]:22027" is handed whole to the multicast maker.
  if (!hp->first.empty()) {
    auto b = opts.newMulticast ? opts.newMulticast(addr) : beacon::NewMulticast(addr);
    return std::make_shared<localClient>(myID, "IPv6 local", std::move(b), std::move(addrList),
                                         opts);
  }
  auto port = parsePort(hp->second);
  if (!port) {
    return base::Fail(
        base::NewError(fmt::format("parsing port {}: invalid syntax", base::Quote(hp->second))));
  }
  auto b = opts.newBroadcast ? opts.newBroadcast(*port) : beacon::NewBroadcast(*port);
  return std::make_shared<localClient>(myID, "IPv4 local", std::move(b), std::move(addrList), opts);
}

}  // namespace tw::discover
