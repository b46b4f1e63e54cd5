/*
 * Announces a secret folder to its tracker again and again and passes the replies to the service.
 * A timer tick in serve() builds a record, collect() keeps the newest one, and announce() takes it
 * through sendAnnounce, queryTrackers and queryTracker to the HTTP exchange; the reply returns to
 * serve() over trackerInfoChan_. sendAnnounce re-arms the timer for the next round. All clients
 * share one limit on running exchanges. stop_ ends the tasks of one client, while an exchange is
 * tied to the service's life instead.
 */
#include "tracker/tracker.h"

#include <fmt/format.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/select.h"
#include "config/optionsconfiguration.h"
#include "foldersecret/helper.h"
#include "tracker/debug.h"
#include "util/url.h"

namespace tw::tracker {

namespace {

// The walks of all clients running at once: a slot is a value in the channel.
base::Chan<base::Unit>& requestLimiter() {
  // Allocated once and never destroyed, so a thread still running at process exit finds it usable.
  static auto* c = new base::Chan<base::Unit>(kMaxExchanges);
  return *c;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form encoding: letters, digits and "-_.~" stay, a blank becomes "+",
// every other byte "%XX" with upper-case digits.
std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The loop variable is unsigned so that bytes from 0x80 up stay positive for isalnum and for the
  // shift: 0xAB gives digits 10 and 11, "%AB". Raw hashes pass through here, so such bytes are
  // normal.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<std::string> formUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: for "%4", i + 2 equals the size, so the escape is
      // refused instead of read past the end.
      int hi = i + 2 < s.size() + 0 ? hexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        return base::Fail(base::NewError(fmt::format("invalid escape in {:?}", s)));
      out += static_cast<char>(hi << 4 | lo);
      // Together with the loop's own step this passes all three characters of the escape.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

const HMACKey& BuiltinHMACKey() {
  // Dereferenced without a check, so the default constant has to be 64 hexadecimal digits.
  static const HMACKey k = *ParseHMACKey(config::kDefaultTrackerHMACKey);
  return k;
}

std::optional<HMACKey> ParseHMACKey(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  HMACKey k;
  for (size_t i = 0; i < k.size(); i++) {
    int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

std::string AnnounceCode(const HMACKey& key, const protocol::DeviceID& id,
                         const foldersecret::HashBytes& hash) {
  // The device ID fills bytes 0 to 31 and the folder hash 32 to 63. The order is part of the code:
  // swapping the two gives a different result.
  std::array<uint8_t, 64> msg;
  std::ranges::copy(id.Bytes(), msg.begin());
  std::ranges::copy(hash, msg.begin() + 32);
  std::array<uint8_t, 32> mac{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), mac.data(),
       &n);
  // The length is passed explicitly because the raw bytes may contain zeros. formEscape makes them
  // fit for a URL later.
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

base::Result<std::string> AnnounceURL(std::string_view base, const ClientStatusReport& r,
                                      std::string_view hmac) {
  auto u = util::ParseURL(base);
  if (!u) return base::Fail(u.error());
  // Keys in ascending byte order; a key's values keep their order.
  std::multimap<std::string, std::string> q;
  std::string_view raw = u->RawQuery;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty parts, as in "a=1&&b", are dropped. The "b" without "=" gets an empty value and is
    // written back as "b=".
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto k = formUnescape(part.substr(0, eq));
    auto v = formUnescape(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (!k) return base::Fail(k.error());
    if (!v) return base::Fail(v.error());
    q.emplace(*k, *v);
  }
  // A key the URL already carries is not replaced: emplace adds the record's value after the URL's
  // own.
  q.emplace("hmac", hmac);
  q.emplace("info_hash", r.InfoHash);
  q.emplace("device_name", r.DeviceName);
  q.emplace("port", std::to_string(r.Port));
  q.emplace("uploaded", std::to_string(r.Uploaded));
  q.emplace("downloaded", std::to_string(r.Downloaded));
  q.emplace("left", std::to_string(r.Left));
  q.emplace("lsize", std::to_string(r.LSize));
  q.emplace("version", r.Version);
  // An empty Event leaves the key out, whereas kEventEmpty sent through sendEventSync appears as
  // "event=empty".
  if (!r.Event.empty()) q.emplace("event", r.Event);
  std::string query;
  for (const auto& [k, v] : q) {
    if (!query.empty()) query += '&';
    query += formEscape(k) + "=" + formEscape(v);
  }
  u->RawQuery = query;
  u->ForceQuery = false;
  return u->String();
}

// --- the client ---

trackerClient::trackerClient(Service::Impl& s, std::string folder,
                             const foldersecret::HashBytes& hash)
    : service_(s),
      folder_(std::move(folder)),
      infohash_(hash),
      label_(foldersecret::hexUpper(hash)) {
  // The options are read only here. A later change of the key or the tracker URL reaches only
  // clients created after it.
  auto opts = s.cfg.Options();
  auto key = ParseHMACKey(opts.TrackerHMACKey);
  if (!key) {
    l().Warnln("The tracker key option is not 64 hexadecimal digits; using the built-in key");
    key = BuiltinHMACKey();
  }
  hmac_ = AnnounceCode(*key, s.myID, hash);
  announceList_ = {opts.TrackerURL};
  // Derived from the service's life, so the end of the service stops this client even without
  // Stop().
  std::tie(stop_, raiseStop_) = base::WithCancel(s.life);
  // A zero wait makes the first tick, and with it the first announce, due at once.
  timer_ = s.clock.NewTimer(base::Duration());
}

trackerClient::~trackerClient() { raiseStop_(); }

std::shared_ptr<trackerClient> trackerClient::New(Service::Impl& s, std::string folder,
                                                  const foldersecret::HashBytes& hash) {
  // The client must belong to a shared_ptr before serve() runs, because serve() calls
  // shared_from_this(). The lambda's copy keeps the client alive while the task runs.
  std::shared_ptr<trackerClient> c(new trackerClient(s, std::move(folder), hash));
  c->spawnFn([c] { c->serve(); });
  return c;
}

template <typename F>
void trackerClient::spawnFn(F f) {
  // Counted before the thread exists, so a wait for all tasks cannot miss one that is about to
  // start. The thread is detached, which leaves this count as the way to wait for it.
  service_.taskStarted();
  // The task may hold the client's last reference: it lets go before it
  // counts itself out, so the service outlives every client.
  std::thread([&s = service_, f = std::move(f)]() mutable {
    {
      auto task = std::move(f);
      task();
    }
    s.taskEnded();
  }).detach();
}

void trackerClient::Stop() {
  // Shares the lock with sendAnnounce, whose check of stop_ and timer reset form one step: either
  // the reset comes first and is stopped here, or sendAnnounce sees the stop and leaves the timer
  // alone.
  std::lock_guard lk(mut_);
  timer_.Stop();
  raiseStop_();
}

void trackerClient::serve() {
  l().Debugln("StartTrackerClient folder", label_);
  // Unbuffered, so a record leaves collect() only when announce() is ready for it. In a buffer an
  // old record would wait where a newer one could no longer replace it.
  auto handover = std::make_shared<base::Chan<ClientStatusReport>>(0);
  auto self = shared_from_this();
  spawnFn([self, handover] { self->collect(handover); });
  spawnFn([self, handover] { self->announce(handover); });
  base::Chan<base::Time>* tick;
  {
    std::lock_guard lk(mut_);
    // Only the address is taken under the lock; waiting with mut_ held would block Stop() and
    // sendAnnounce. The loop relies on the timer keeping this channel when it is reset.
    tick = &timer_.C();
  }
  for (;;) {
    TrackerResponse reply;
    switch (base::Select(stop_.OnDone(), tick->OnRecv(), trackerInfoChan_.OnRecv(&reply))) {
      case 0:
        return;
      case 1:
        // Waits only for collect(), which accepts records even during an announce. Sending
        // straight to announce() could lock up, with that worker waiting at the same time to
        // deliver its reply here.
        sendFolderAnnounce();
        break;
      case 2:
        l().Debugf("onTrackerResponse Folder {}  peers {} complete {} incomplete {} ", label_,
                   reply.Peers.size(), reply.Complete, reply.Incomplete);
        service_.onTrackerResponse(reply, folder_);
        break;
    }
  }
}

void trackerClient::sendFolderAnnounce() {
  l().Debugf("SendFolderAnnounce for folder {}", label_);
  auto r = service_.getFolderAnnounce(folder_, infohash_);
  (void)trackerReportChan_.Send(std::move(r), stop_);
}

// Holds at most one record. If B and then C arrive while A is being announced, B is held, C
// replaces it, and the announce worker gets C next.
void trackerClient::collect(std::shared_ptr<base::Chan<ClientStatusReport>> handover) {
  std::optional<ClientStatusReport> held;
  for (;;) {
    ClientStatusReport next;
    if (!held) {
      auto r = trackerReportChan_.Recv(stop_);
      if (!r) break;
      held = std::move(*r);
      continue;
    }
    // Offers a copy, so held stays intact when Select picks another case.
    ClientStatusReport out = *held;
    int k = base::Select(stop_.OnDone(), trackerReportChan_.OnRecv(&next), handover->OnSend(&out));
    if (k == 0) break;
    if (k == 1) {
      held = std::move(next);
    } else {
      held.reset();
    }
  }
  l().Debugln("collecting worker ends for folder", label_);
}

void trackerClient::announce(std::shared_ptr<base::Chan<ClientStatusReport>> handover) {
  for (;;) {
    auto r = handover->Recv(stop_);
    if (!r) break;
    auto reply = sendAnnounce(*r);
    if (!reply) {
      l().Debugln("error :", reply.error());
      // Nothing to arrange here: sendAnnounce has already set the timer for the retry.
      continue;
    }
    if (trackerInfoChan_.Send(std::move(*reply), stop_)) break;
  }
  l().Debugln("announce worker ends for folder", label_);
}

// Goes past sendAnnounce, so the timer stays as it is and the reply goes to the caller, not to
// onTrackerResponse. It does not look at stop_ and therefore still works after Stop(). It blocks
// for a free slot and for the exchange.
base::Result<TrackerResponse> trackerClient::sendEventSync(AnnounceEvent e) {
  auto r = service_.getFolderAnnounce(folder_, infohash_);
  r.Event = EventName(e);
  l().Debugln("SendEventSync for folder", label_);
  return queryTrackers(r);
}

base::Result<TrackerResponse> trackerClient::sendAnnounce(const ClientStatusReport& r) {
  l().Debugf("sendAnnounce folder {} event {}", label_, r.Event);
  auto reply = queryTrackers(r);
  std::lock_guard lk(mut_);
  if (stop_.Done()) return reply;  // a stopped client's timer stays stopped
  if (!reply) {
    l().Debugf("sendAnnounce folder {} error {} will try again after 30 seconds", label_,
               reply.error());
    timer_.Reset(kRetryInterval);
    return reply;
  }
  // A min interval other than 0 wins over interval, even when it is the shorter one.
  uint64_t secs = reply->MinInterval != 0 ? reply->MinInterval : reply->Interval;
  // The cap at 2^30 keeps a huge number from overflowing the conversion and lies far above the
  // upper bound, so it does not alter the result. 1800 seconds become 600, and 5 or an absent
  // interval become 10.
  auto d = std::clamp(base::Seconds(static_cast<int64_t>(std::min<uint64_t>(secs, 1u << 30))),
                      kMinAnnounceInterval, kMaxAnnounceInterval);
  l().Debugf("sendAnnounce folder {} report interval reset to {}", label_, d.Seconds());
  timer_.Reset(d);
  return reply;
}

base::Result<TrackerResponse> trackerClient::queryTrackers(const ClientStatusReport& r) {
  auto& limiter = requestLimiter();
  // Blocks while all slots are taken. The wait gives up when the service ends, not when this
  // client stops.
  if (auto err = limiter.Send(base::Unit{}, service_.life)) return base::Fail(err);
  // Frees the slot on every return path. The values are interchangeable, so it does not matter
  // which one is taken out.
  struct release {
    base::Chan<base::Unit>& c;
    ~release() { (void)c.TryRecv(); }
  } slot{limiter};

  std::vector<std::string> urls;
  {
    std::lock_guard lk(mut_);
    // Works on a copy, so mut_ is not held during the exchanges, which may take long.
    urls = announceList_;
  }
  base::Error last;
  for (size_t i = 0; i < urls.size(); i++) {
    auto reply = queryTracker(r, urls[i]);
    if (reply) {
      if (urls.size() > 1) {
        std::lock_guard lk(mut_);
        // Moves the URL that answered to the front and keeps the order of the others: [A, B, C]
        // with i = 2 becomes [C, A, B].
        std::rotate(urls.begin(), urls.begin() + static_cast<ptrdiff_t>(i),
                    urls.begin() + static_cast<ptrdiff_t>(i) + 1);
        announceList_ = urls;
      }
      return reply;
    }
    last = reply.error();
  }
  return base::Fail(base::NewError(fmt::format(
      "Error: Did not successfully contact a tracker: {} [{}]", last, fmt::join(urls, " "))));
}

base::Result<TrackerResponse> trackerClient::queryTracker(const ClientStatusReport& r,
                                                          const std::string& url) {
  auto u = util::ParseURL(url);
  if (!u) {
    return base::Fail(
        base::NewError(fmt::format("Error: Invalid announce URL({}): {}", url, u.error())));
  }
  if (u->Scheme != "http" && u->Scheme != "https") {
    return base::Fail(base::NewError(fmt::format("Unknown scheme {} in {}", u->Scheme, url)));
  }
  auto full = AnnounceURL(url, r, hmac_);
  if (!full) {
    return base::Fail(
        base::NewError(fmt::format("Error: Invalid announce URL({}): {}", url, full.error())));
  }
  l().Debugln("queryHTTPTracker", *full);
  auto reply = service_.getTrackerInfo(*full, service_.life);
  if (!reply) {
    return base::Fail(
        base::NewError(fmt::format("Error: Could not fetch tracker info: {}", reply.error())));
  }
  if (reply->FailureReason.empty()) return reply;
  // A blocked folder counts as an answer: no further URL is tried, the next announce follows the
  // reply's interval, and Shield is set whatever the reply's own "shield" said.
  if (reply->FailureReason.starts_with(kBlockedPrefix)) {
    reply->Shield = true;
    return reply;
  }
  // Other failure reasons become errors, so queryTrackers goes on to the next URL and, after the
  // last, sendAnnounce falls back to the retry interval.
  return base::Fail(base::NewError(fmt::format("tracker failure {}", reply->FailureReason)));
}

}  // namespace tw::tracker
