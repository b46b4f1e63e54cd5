// Event polling, statistics, small services, versions, pull errors and the
// peer completion debug view.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/platform.h"
#include "base/time.h"
#include "buildinfo.h"
#include "cpuprof.h"
#include "gui.h"
#include "logging.h"
#include "metrics.h"
#include "qr.h"
#include "rand/random.h"
#include "summaryservice.h"
#include "util/json.h"

namespace tw::tarnwick {

namespace {

// from_chars takes a minus but no plus, so a leading plus is cut off first. The whole text has to
// be a number: "", "12x" and values beyond 64 bits give nullopt, for which callers choose their
// own default.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Returns a view into s, so the text behind it must outlive the result. The cast to unsigned char
// matters, as isspace is undefined for negative values.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The poll's time-out: seconds as a decimal number; missing, malformed or
// negative is the default. A larger value than the clocks can add to
// their time saturates at half the duration's range (146 years).
base::Duration pollTimeout(std::string_view text) {
  // strtod needs a terminated text, which a view doesn't promise.
  const std::string s(trimSpace(text));
  if (s.empty()) return kDefaultPollTimeout;
  char* end = nullptr;
  errno = 0;
  const double secs = std::strtod(s.c_str(), &end);
  // The end test refuses trailing text such as "5s". Infinity passes and is saturated below.
  if (end != s.c_str() + s.size() || std::isnan(secs) || secs < 0) return kDefaultPollTimeout;
  constexpr int64_t kMaxNs = INT64_MAX / 2;
  // Tested before the cast, because converting a double outside the range of int64_t is undefined.
  // An ordinary "2.5" becomes 2500000000 ns.
  if (secs >= static_cast<double>(kMaxNs) / 1e9) return base::Duration(kMaxNs);
  return base::Duration(static_cast<int64_t>(secs * 1e9));
}

}  // namespace

// Joins the bits of a comma-separated list of event names; spaces around a name are dropped.
uint64_t getEventMask(std::string_view text) {
  if (text.empty()) return kDefaultEventMask;
  uint64_t mask = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    // Going through 32 unsigned bits keeps the upper half of the mask clear, even for a type with
    // its top bit set.
    mask |= static_cast<uint32_t>(
        events::UnmarshalEventType(trimSpace(text.substr(start, comma - start))).Bits());
    start = comma + 1;
  }
  return mask;
}

// Polls with the same mask share one buffer, made at the first of them. Each buffer returned is
// counted as being polled and must be given back through releaseEventSub. Returns nullptr when the
// table is full and every entry is pinned or being polled.
std::shared_ptr<events::BufferedSubscription> apiService::getEventSub(uint64_t mask) {
  // Dropped after the lock: its going waits for its filler thread.
  std::shared_ptr<events::BufferedSubscription> evicted;
  std::lock_guard lk(eventSubsMut_);
  auto it = eventSubs_.find(mask);
  if (it == eventSubs_.end() && eventSubs_.size() >= kMaxEventSubscriptions) {
    auto victim = eventSubs_.end();
    for (auto c = eventSubs_.begin(); c != eventSubs_.end(); ++c) {
      // An entry being polled must stay, since releaseEventSub looks it up again by its mask. Of
      // the others the one with the smallest stamp goes: with idle entries stamped 7 and 12, the
      // 7.
      if (c->second.pinned || c->second.polling > 0) continue;
      if (victim == eventSubs_.end() || c->second.lastPolled < victim->second.lastPolled) {
        victim = c;
      }
    }
    if (victim == eventSubs_.end()) return nullptr;
    evicted = std::move(victim->second.buf);
    eventSubs_.erase(victim);
  }
  if (it == eventSubs_.end()) it = eventSubs_.emplace(mask, eventSub{}).first;
  eventSub& e = it->second;
  // An entry can be there without a buffer, so the buffer is tested apart from the entry.
  if (!e.buf) {
    auto bus = &bus_;
    auto sub = bus_.Subscribe(events::EventType(static_cast<int32_t>(mask)));
    // The deleter runs when the last holder lets go, so a subscription lasts as long as its
    // buffer. It keeps a bare pointer to the bus, which must outlive all buffers.
    e.buf = std::shared_ptr<events::BufferedSubscription>(
        events::NewBufferedSubscription(sub, kEventBufferSize).release(),
        [bus, sub](events::BufferedSubscription* b) {
          bus->Unsubscribe(sub);
          delete b;
        });
  }
  e.polling++;
  // A running count and not a clock time, so no two stamps are equal and the order of use is
  // exact.
  e.lastPolled = ++eventPolls_;
  return e.buf;
}

void apiService::releaseEventSub(uint64_t mask, const events::BufferedSubscription* sub) {
  std::lock_guard lk(eventSubsMut_);
  auto it = eventSubs_.find(mask);
  // A buffer being polled is never evicted, so it is still the mask's.
  if (it == eventSubs_.end() || it->second.buf.get() != sub) base::Bug("event buffer lost");
  it->second.polling--;
  // Stamped again at the end, so a long wait doesn't make the buffer look old when the next victim
  // is chosen.
  it->second.lastPolled = ++eventPolls_;
}

void apiService::getEvents(http::ResponseWriter& w, http::Request& r, uint64_t mask) {
  auto sub = getEventSub(mask);
  if (!sub) {
    http::Error(w, "too many event subscriptions", 503);
    return;
  }
  // Gives the buffer back on every way out, exceptions included. held is declared after sub and so
  // goes first, while sub still keeps the buffer alive.
  struct release {
    apiService* svc;
    uint64_t mask;
    const events::BufferedSubscription* sub;
    ~release() { svc->releaseEventSub(mask, sub); }
  } held{this, mask, sub.get()};
  // Missing or malformed numbers read as 0, and for limit 0 means no limit.
  const int64_t since = parseDecimal(r.Query("since")).value_or(0);
  const int64_t limit = parseDecimal(r.Query("limit")).value_or(0);
  const base::Duration timeout = pollTimeout(r.Query("timeout"));
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  // The client sees the request accepted before the wait.
  w.WriteHeader(200);
  w.Flush();
  // Can block for the whole time-out. The status is already sent, so nothing from here on can turn
  // into an error answer.
  auto evs = sub->Since(since, {}, timeout);
  if (limit > 0 && static_cast<uint64_t>(limit) < evs.size()) {
    // Keeps the newest events: of 10 with a limit of 3, the first 7 go.
    evs.erase(evs.begin(), evs.end() - limit);
  }
  // Events in their record order; their data as posted.
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : evs) {
    out.push_back(nlohmann::ordered_json{
        {"id", e.SubscriptionID},
        {"globalID", e.GlobalID},
        {"time", e.Time.RFC3339Nano()},
        {"type", e.Type.String()},
        {"data", e.Data ? nlohmann::ordered_json(*e.Data) : nlohmann::ordered_json()},
    });
  }
  sendOrderedJSON(w, out);
}

void apiService::getIndexEvents(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<folderSummaryService> fss;
  {
    // Only the pointer is copied under the lock. The copy keeps the service alive during the call,
    // and mu_ is free while the poll waits.
    std::lock_guard lk(mu_);
    fss = fss_;
  }
  // Both are told before getEvents, which may not return for the whole time-out.
  if (fss) fss->gotEventRequest();
  if (d_.onEventRequest) d_.onEventRequest();
  getEvents(w, r, getEventMask(r.Query("events")));
}

void apiService::getDiskEvents(http::ResponseWriter& w, http::Request& r) {
  getEvents(w, r, kDiskEventMask);
}

void apiService::getDeviceStats(http::ResponseWriter& w, http::Request&) {
  sendJSON(w, nlohmann::json(d_.model->DeviceStatistics()));
}

void apiService::getFolderStats(http::ResponseWriter& w, http::Request&) {
  sendJSON(w, nlohmann::json(d_.model->FolderStatistics()));
}

void apiService::getDeviceID(http::ResponseWriter& w, http::Request& r) {
  auto id = parseDeviceParam(r.Query("id"));
  if (!id) {
    // An ID that can't be parsed is a normal answer with an "error" field, not an HTTP error
    // status.
    sendJSON(w, nlohmann::json{{"error", id.error().Text()}});
    return;
  }
  sendJSON(w, nlohmann::json{{"id", id->String()}});
}

// Turns the header into lower-case tags in the client's order, without their weights:
// "en-US,de;q=0.8" gives ["en-us","de"]. A missing header gives one empty tag.
void apiService::getLang(http::ResponseWriter& w, http::Request& r) {
  const std::string header = r.Headers().Get("Accept-Language");
  auto langs = nlohmann::json::array();
  std::string_view rest = header;
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    part = trimSpace(part.substr(0, part.find(';')));
    std::string tag(part);
    std::transform(tag.begin(), tag.end(), tag.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    langs.push_back(tag);
    // Must come before the next line: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  sendJSON(w, langs);
}

void apiService::getRandomString(http::ResponseWriter& w, http::Request& r) {
  int64_t length = parseDecimal(r.Query("length")).value_or(0);
  // Missing, malformed, zero and negative lengths all take the default; only one above the maximum
  // is refused.
  if (length <= 0) length = kDefaultRandomLength;
  if (length > kMaxRandomLength) {
    http::Error(w, "length too large", 400);
    return;
  }
  sendJSON(w, nlohmann::json{{"random", rand::String(static_cast<size_t>(length))}});
}

void apiService::getFolderVersions(http::ResponseWriter& w, http::Request& r) {
  auto versions = d_.model->GetFolderVersions(r.Query("folder"));
  if (!versions) {
    http::Error(w, versions.error().Text(), 500);
    return;
  }
  // Starts as an object so that a folder without versions answers {} and not null.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [path, list] : *versions) {
    auto& arr = out[path] = nlohmann::json::array();
    for (const auto& v : list) {
      arr.push_back(nlohmann::json{{"versionTime", v.VersionTime.RFC3339Nano()},
                                   {"modTime", v.ModTime.RFC3339Nano()},
                                   {"size", v.Size}});
    }
  }
  sendJSON(w, out);
}

void apiService::postFolderVersionsRestore(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadBodyOrAnswer(w, r);
  // The helper has already answered when there is no body.
  if (!body) return;
  std::map<std::string, base::Time> versions;
  // The whole body is read before the model is called, so one bad time means nothing is restored.
  // Parse errors and the throws below end in the same 500 answer.
  try {
    auto j = nlohmann::json::parse(*body);
    if (!j.is_object()) throw std::invalid_argument("json: cannot unmarshal into a map");
    for (const auto& [path, v] : j.items()) {
      if (!v.is_string()) throw std::invalid_argument("json: time must be a text: " + path);
      auto t = base::ParseRFC3339(v.get<std::string>());
      if (!t) throw std::invalid_argument(t.error().Text());
      versions[path] = *t;
    }
  } catch (const std::exception& e) {
    http::Error(w, e.what(), 500);
    return;
  }
  auto failed = d_.model->RestoreFolderVersions(r.Query("folder"), versions);
  if (!failed) {
    http::Error(w, failed.error().Text(), 500);
    return;
  }
  sendJSON(w, nlohmann::json(*failed));
}

void apiService::getPullErrors(http::ResponseWriter& w, http::Request& r) {
  const auto p = getPagingParams(r);
  const std::string folder = r.Query("folder");
  auto errs = d_.model->PullErrors(folder);
  if (!errs) {
    http::Error(w, errs.error().Text(), 404);
    return;
  }
  // (page - 1) * perpage, saturating: a page past the end is empty, never a wrap.
  const uint64_t n = errs->size();
  // Needs a page and a perPage of at least 1: page 0 would wrap here, and a perPage of 0 would
  // divide by zero below.
  const uint64_t pages = static_cast<uint64_t>(p.page - 1);
  const uint64_t per = static_cast<uint64_t>(p.perPage);
  nlohmann::json list = nullptr;
  // Comparing page numbers first keeps the product below within n. With 25 errors and 10 per page
  // there are 3 pages: page 3 skips 20 and takes 5, and page 4 leaves the list null.
  if (pages < (n + per - 1) / per) {
    const uint64_t skip = pages * per;
    const uint64_t take = std::min(per, n - skip);
    list = nlohmann::json::array();
    for (uint64_t i = skip; i < skip + take; i++) {
      list.push_back(nlohmann::json{{"path", (*errs)[i].Path}, {"error", (*errs)[i].Err}});
    }
  }
  sendJSON(w, nlohmann::json{
                  {"folder", folder}, {"errors", list}, {"page", p.page}, {"perpage", p.perPage}});
}

// Averages each device's completion over the folders it shares and cuts off the fraction: 100 and
// 51 percent give 75.
void apiService::getPeerCompletion(http::ResponseWriter& w, http::Request&) {
  std::map<std::string, double> total;
  std::map<std::string, int> count;
  // Held for the loop: a commit meanwhile replaces the wrapper's map.
  const auto folders = d_.cfg->Folders();
  for (const auto& [id, folder] : *folders) {
    if (!folder.Devices) continue;
    for (const auto& dev : *folder.Devices) {
      const std::string key = dev.DeviceID.String();
      if (d_.model->Connection(dev.DeviceID)) {
        total[key] += d_.model->Completion(dev.DeviceID, id).CompletionPct;
      } else {
        // Sets the sum and doesn't just add nothing, so a device found without a connection loses
        // what earlier folders gave. The entry also makes it appear in the answer.
        total[key] = 0;
      }
      count[key]++;
    }
  }
  nlohmann::json out = nlohmann::json::object();
  // Each key in total was counted at least once, so the divisor is never 0.
  for (const auto& [key, t] : total) out[key] = static_cast<int64_t>(t / count[key]);
  sendJSON(w, out);
}

}  // namespace tw::tarnwick

namespace tw::tarnwick {

void apiService::getQR(http::ResponseWriter& w, http::Request& r) {
  auto png = qrPNG(r.Query("text"));
  if (!png) {
    http::Error(w, "Invalid", 500);
    return;
  }
  w.Headers().Set("Content-Type", "image/png");
  (void)w.Write(*png);
}

std::string apiService::profileName(std::string_view kind) {
  return fmt::format("tarnwick-{}-{}-{}-{}-{}.pprof", kind, base::kOS, base::Arch(),
                     Build().Version, clock_.Now().Local().Format("150405"));
}

void apiService::sendProfile(http::ResponseWriter& w, const std::string& name,
                             const base::Result<std::string>& data) {
  if (!data) return http::Error(w, data.error().Text(), 500);
  w.Headers().Set("Content-Type", "application/octet-stream");
  w.Headers().Set("Content-Disposition", "attachment; filename=" + name);
  (void)w.Write(*data);
}

void apiService::getCPUProf(http::ResponseWriter& w, http::Request& r) {
  auto d = base::ParseDuration(r.Query("duration"));
  // A missing or malformed duration takes the default.
  const base::Duration duration = d ? *d : kDefaultCPUProfileDuration;
  // Bounded: the profiler is the process's one, and a foreign page can
  // reach this while debugging is on.
  if (duration > kMaxCPUProfileDuration) return http::Error(w, kCPUProfileTooLong, 400);
  // Built before the run, so the time in the file name is that of the start.
  const std::string name = profileName("cpu");
  // A profile already running is a conflict, 409; other failures are 500. Returning here also
  // means that StopCPUProfile never ends a run this request didn't start.
  if (auto err = profiler().StartCPUProfile()) {
    return http::Error(w, err.Text(), base::Is(err, ErrCPUProfileRunning) ? 409 : 500);
  }
  // Holds this request for the whole duration while the profiler collects.
  clock_.Sleep(duration);
  sendProfile(w, name, profiler().StopCPUProfile());
}

void apiService::getHeapProf(http::ResponseWriter& w, http::Request&) {
  sendProfile(w, profileName("heap"), profiler().HeapProfile());
}

void apiService::getSystemHTTPMetrics(http::ResponseWriter& w, http::Request&) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, s] : metrics_.Snapshots()) {
    // Times are kept in nanoseconds and sent in milliseconds. Percentiles are divided as floating
    // point, so 1500000 ns reads 1.5.
    out[name] = nlohmann::json{{"count", s.count},
                               {"sumMs", s.sumNs / 1000000},
                               {"ratesPerS", {s.rate1, s.rate5, s.rate15}},
                               {"percentilesMs", {s.p50 / 1e6, s.p95 / 1e6, s.p99 / 1e6}}};
  }
  (void)w.Write(util::MarshalJSONIndent(out, 2));
}

}  // namespace tw::tarnwick
