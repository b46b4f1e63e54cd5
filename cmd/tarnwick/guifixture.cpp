// tarnwick_guifixture: the REST service for the browser tests, built with
// the tests only and never installed. It runs the real REST API service on
// 127.0.0.1 over a real configuration wrapper in a temporary home, with the
// REST tests' fakes of the model, the connection service, discovery, the
// CPU sampler and the release listing, and a fake address lookup service on
// 127.0.0.1. The GUI files come from the embedded asset table, as the
// program serves them.
//
// Standard output: the first line is the address ("127.0.0.1:PORT"). Then
// one JSON reply per input line, in order: {"ok": true, ...} or
// {"error": "..."}; and, in between, notices {"notice": ...}:
//   {"notice": "stopped", "code": 3}   a restart (3), upgrade (4) or
//                                      shutdown (0) request ended serving
//   {"notice": "serving", "addr": ...} serving again on the same port,
//                                      about a second after a restart; after
//                                      an upgrade it reports the installed
//                                      release as its version
//   {"notice": "opened", "path": ...}  a folder asked to be opened
// A change of the options that need a restart marks the configuration as
// not in sync, as the program's model does; the mark stays for the
// fixture's whole run, restarts included (one configuration wrapper).
// Standard input: one JSON object per line, its "op" naming the change.
// End of input stops the service and ends the program with 0.
//   {"op": "home"}                    reply: "home", "config" (file)
//   {"op": "event", "type": T, "data": D}   posts on the service's bus
//   {"op": "folder", "folder": ID, ...}     merges the fields into the
//       folder's record; every field replaces its earlier value:
//     "global", "local", "need": {"files", "directories", "symlinks",
//         "deleted", "bytes"}
//     "state", "stateError" (texts), "stateChanged" (RFC 3339)
//     "sequence", "remoteSequence" (integers), "watchError" (text)
//     "pullErrors": [{"path", "error"}]; "pullErrorsFailure": text
//     "needFiles": {"progress": [E], "queued": [E], "rest": [E]}, paged
//         across the three lists in that order; E is {"name", "type"
//         ("file", "directory", "symlink"), "size", "modified" (Unix
//         seconds), "deleted"}; a bring-to-front moves a queued entry
//         to the front of "queued", as the puller's queue does
//     "remoteNeed": {device ID: [E]}
//     "completion": {device ID: {"completion", "needBytes", "needItems",
//         "globalBytes", "needDeletes"}}; a device not listed is complete
//     "versions": {path: [{"versionTime", "modTime", "size"}]};
//         "versionsFailure": text
//     "restoreErrors": {path: text}, the answer to a restore
//     "ignores": {"lines", "patterns", "error"}; a saved ignore file
//         replaces "lines" and "patterns"
//     "tree": the answer of a browse; "scanError": the answer of a rescan
//   {"op": "deviceStats", "value": {device ID: {"lastSeen"}}}
//   {"op": "folderStats", "value": {ID: {"lastScan", "lastFile": {"at",
//       "filename", "deleted"}}}}
//   {"op": "connections", "value": {"connections": {device ID: {...}},
//       "total": {...}}}   merged over the default answer, which lists
//       every configured device as not connected
//   {"op": "listeners", "value": {URI: {"error", "lanAddresses",
//       "wanAddresses"}}, "natType": text}
//   {"op": "discovery", "errors": {finder: text or null}, "cache":
//       {device ID: [address]}}
//   {"op": "lookup", "ip": IP, "answer": {...}} or "status": code (the
//       lookup service's answer for that address; unknown ones fail)
//   {"op": "release", "latest": tag, "listError": text, "installError":
//       text}   the release listing and installer
//   {"op": "cpu", "rate": number}; {"op": "report", "value": {...}}
//   {"op": "warning", "message": text}   logs a warning
//   {"op": "storage", "mounts": [{"path", "device"}]}   storage places
//   {"op": "mkdir", "path": relative}   makes a directory in the home;
//       reply: "path", the absolute one
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/time.h"
#include "buildinfo.h"
#include "events/events.h"
#include "gui.h"
#include "gui_testing.h"
#include "http/query.h"
#include "httpclient/fakeserver.h"
#include "logger/logger.h"
#include "logger/recorder.h"
#include "logging.h"
#include "model/connectioninfo.h"
#include "net/listener.h"
#include "stop.h"

namespace tw::tarnwick {
namespace {

using nlohmann::json;

// ---- Output ----

std::mutex outMu;

void emit(const json& line) {
  std::lock_guard lk(outMu);
  std::cout << line.dump() << '\n' << std::flush;
}

// ---- Conversions from the line format; each throws on a bad shape ----

base::Time timeOf(const json& j) {
  auto t = base::ParseRFC3339(j.get<std::string>());
  if (!t) throw std::runtime_error("bad time " + j.dump() + ": " + t.error().Text());
  return *t;
}

base::Error errorOf(const json& o, const char* key) {
  if (!o.contains(key) || o.at(key).is_null()) return {};
  return base::NewError(o.at(key).get<std::string>());
}

db::Counts countsOf(const json& j) {
  return db::Counts{.Files = j.value("files", 0),
                    .Directories = j.value("directories", 0),
                    .Symlinks = j.value("symlinks", 0),
                    .Deleted = j.value("deleted", 0),
                    .Bytes = j.value("bytes", int64_t{0})};
}

db::FileInfoTruncated entryOf(const json& j) {
  db::FileInfoTruncated f;
  f.Name = j.at("name").get<std::string>();
  const std::string type = j.value("type", "file");
  if (type == "directory") {
    f.Type = protocol::FileInfoTypeDirectory;
  } else if (type == "symlink") {
    f.Type = protocol::FileInfoTypeSymlink;
  } else if (type != "file") {
    throw std::runtime_error("bad entry type " + type);
  }
  f.Size = j.value("size", int64_t{0});
  f.ModifiedS = j.value("modified", int64_t{0});
  f.Deleted = j.value("deleted", false);
  return f;
}

std::vector<db::FileInfoTruncated> entriesOf(const json& j) {
  std::vector<db::FileInfoTruncated> out;
  for (const auto& e : j) out.push_back(entryOf(e));
  return out;
}

model::FolderCompletion completionOf(const json& j) {
  return {.CompletionPct = j.value("completion", 100.0),
          .NeedBytes = j.value("needBytes", int64_t{0}),
          .NeedItems = j.value("needItems", int64_t{0}),
          .GlobalBytes = j.value("globalBytes", int64_t{0}),
          .NeedDeletes = j.value("needDeletes", int64_t{0})};
}

std::map<std::string, std::vector<versioner::FileVersion>> versionsOf(const json& j) {
  std::map<std::string, std::vector<versioner::FileVersion>> out;
  for (const auto& [path, list] : j.items()) {
    auto& vs = out[path];
    for (const auto& v : list) {
      vs.push_back({.VersionTime = timeOf(v.at("versionTime")),
                    .ModTime = timeOf(v.at("modTime")),
                    .Size = v.value("size", int64_t{0})});
    }
  }
  return out;
}

std::map<std::string, stats::DeviceStatistics> deviceStatsOf(const json& j) {
  std::map<std::string, stats::DeviceStatistics> out;
  if (j.is_null()) return out;
  for (const auto& [d, v] : j.items()) {
    out[d] = {.LastSeen = v.contains("lastSeen") ? timeOf(v.at("lastSeen")) : base::Time{}};
  }
  return out;
}

std::map<std::string, stats::FolderStatistics> folderStatsOf(const json& j) {
  std::map<std::string, stats::FolderStatistics> out;
  if (j.is_null()) return out;
  for (const auto& [f, v] : j.items()) {
    auto& st = out[f];
    if (v.contains("lastScan")) st.LastScan = timeOf(v.at("lastScan"));
    if (v.contains("lastFile")) {
      const auto& lf = v.at("lastFile");
      if (lf.contains("at")) st.LastFile.At = timeOf(lf.at("at"));
      st.LastFile.Filename = lf.value("filename", "");
      st.LastFile.Deleted = lf.value("deleted", false);
    }
  }
  return out;
}

// The connections line: objects merged over the default answer.
void checkConnections(const json& j) {
  const json listed = j.value("connections", json::object());
  for (const auto& [id, v] : listed.items()) {
    if (!v.is_object()) throw std::runtime_error("connections: " + id + " is not an object");
  }
  if (!j.value("total", json::object()).is_object()) {
    throw std::runtime_error("connections: total is not an object");
  }
}

protocol::DeviceID deviceOf(const std::string& text) {
  auto d = protocol::DeviceIDFromString(text);
  if (!d) throw std::runtime_error("bad device ID " + text);
  return *d;
}

// ---- The data behind the fakes ----

// Every folder's record as the lines set it. The model's answers convert
// a copy taken under the lock; a line is checked by converting it before
// it is kept, so the answers never meet a bad shape.
class store {
 public:
  json folder(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = folders_.find(id);
    return it == folders_.end() ? json::object() : it->second;
  }
  void setFolder(const std::string& id, json rec) {
    std::lock_guard lk(mu_);
    folders_[id] = std::move(rec);
  }
  json get(const std::string& key) {
    std::lock_guard lk(mu_);
    return other_.value(key, json());
  }
  void set(const std::string& key, json v) {
    std::lock_guard lk(mu_);
    other_[key] = std::move(v);
  }

 private:
  std::mutex mu_;
  std::map<std::string, json> folders_;
  json other_ = json::object();
};

// Converts every field of a folder record once.
void checkFolder(const json& r) {
  for (const char* k : {"global", "local", "need"}) {
    if (r.contains(k)) countsOf(r.at(k));
  }
  if (r.contains("stateChanged")) timeOf(r.at("stateChanged"));
  for (const char* k :
       {"state", "stateError", "watchError", "pullErrorsFailure", "versionsFailure", "scanError"}) {
    if (r.contains(k) && !r.at(k).is_null()) r.at(k).get<std::string>();
  }
  for (const char* k : {"sequence", "remoteSequence"}) {
    if (r.contains(k)) r.at(k).get<int64_t>();
  }
  if (r.contains("pullErrors")) {
    for (const auto& e : r.at("pullErrors")) {
      e.at("path").get<std::string>();
      e.at("error").get<std::string>();
    }
  }
  if (r.contains("needFiles")) {
    for (const char* k : {"progress", "queued", "rest"})
      entriesOf(r.at("needFiles").value(k, json::array()));
  }
  if (r.contains("remoteNeed")) {
    for (const auto& [d, list] : r.at("remoteNeed").items()) {
      deviceOf(d);
      entriesOf(list);
    }
  }
  if (r.contains("completion")) {
    for (const auto& [d, c] : r.at("completion").items()) {
      deviceOf(d);
      completionOf(c);
    }
  }
  if (r.contains("versions")) versionsOf(r.at("versions"));
  if (r.contains("restoreErrors")) r.at("restoreErrors").get<std::map<std::string, std::string>>();
  if (r.contains("ignores")) {
    const auto& ig = r.at("ignores");
    ig.value("lines", json::array()).get<std::vector<std::string>>();
    ig.value("patterns", json::array()).get<std::vector<std::string>>();
  }
}

// One page, counted across the three lists in order.
model::NeedFiles needPage(const json& nf, int page, int perPage) {
  model::NeedFiles out;
  if (page < 1 || perPage < 1) return out;
  const int64_t from = int64_t{page - 1} * perPage, to = from + perPage;
  int64_t i = 0;
  for (auto [key, list] : {std::pair{"progress", &out.Progress}, std::pair{"queued", &out.Queued},
                           std::pair{"rest", &out.Rest}}) {
    for (const auto& e : nf.value(key, json::array())) {
      if (i >= from && i < to) list->push_back(entryOf(e));
      i++;
    }
  }
  return out;
}

std::vector<db::FileInfoTruncated> remotePage(const json& list, int page, int perPage) {
  std::vector<db::FileInfoTruncated> out;
  if (page < 1 || perPage < 1) return out;
  const size_t from = size_t(page - 1) * perPage;
  for (size_t i = from; i < list.size() && i < from + perPage; i++) out.push_back(entryOf(list[i]));
  return out;
}

void wireModel(model::testing::FakeRESTModel& m, store& s, config::Wrapper& cfg) {
  auto counts = [&s](const char* key) {
    return [&s, key](const std::string& f) {
      auto r = s.folder(f);
      return r.contains(key) ? countsOf(r[key]) : db::Counts{};
    };
  };
  m.onGlobalSize = counts("global");
  m.onLocalSize = counts("local");
  m.onNeedSize = counts("need");
  m.onState = [&s](const std::string& f) {
    auto r = s.folder(f);
    model::FolderStateReport st;
    st.State = r.value("state", "");
    if (r.contains("stateChanged")) st.Changed = timeOf(r["stateChanged"]);
    st.Err = errorOf(r, "stateError");
    return st;
  };
  auto seq = [&s](const char* key) {
    return [&s, key](const std::string& f) -> std::optional<int64_t> {
      auto r = s.folder(f);
      if (!r.contains(key)) return std::nullopt;
      return r[key].get<int64_t>();
    };
  };
  m.onCurrentSequence = seq("sequence");
  m.onRemoteSequence = seq("remoteSequence");
  m.onWatchError = [&s](const std::string& f) { return errorOf(s.folder(f), "watchError"); };
  m.onPullErrors = [&s](const std::string& f) -> base::Result<std::vector<model::FileError>> {
    auto r = s.folder(f);
    if (auto err = errorOf(r, "pullErrorsFailure")) return base::Fail(err);
    std::vector<model::FileError> out;
    for (const auto& e : r.value("pullErrors", json::array()))
      out.push_back({e["path"], e["error"]});
    return out;
  };
  m.onNeedFolderFiles = [&s](const std::string& f, int page, int perPage) {
    return needPage(s.folder(f).value("needFiles", json::object()), page, perPage);
  };
  m.onBringToFront = [&s](const std::string& f, const std::string& file) {
    auto r = s.folder(f);
    if (!r.contains("needFiles") || !r["needFiles"].contains("queued")) return;
    auto& q = r["needFiles"]["queued"];
    auto it = std::find_if(q.begin(), q.end(),
                           [&file](const json& e) { return e.value("name", "") == file; });
    if (it == q.end()) return;
    json e = *it;
    q.erase(it);
    q.insert(q.begin(), std::move(e));
    s.setFolder(f, std::move(r));
  };
  m.onRemoteNeedFolderFiles = [&s](
                                  const protocol::DeviceID& d, const std::string& f, int page,
                                  int perPage) -> base::Result<std::vector<db::FileInfoTruncated>> {
    return remotePage(
        s.folder(f).value("remoteNeed", json::object()).value(d.String(), json::array()), page,
        perPage);
  };
  m.onCompletion = [&s](const protocol::DeviceID& d, const std::string& f) {
    auto all = s.folder(f).value("completion", json::object());
    return completionOf(all.value(d.String(), json::object()));
  };
  m.onGetFolderVersions = [&s](const std::string& f)
      -> base::Result<std::map<std::string, std::vector<versioner::FileVersion>>> {
    auto r = s.folder(f);
    if (auto err = errorOf(r, "versionsFailure")) return base::Fail(err);
    return versionsOf(r.value("versions", json::object()));
  };
  m.onRestoreFolderVersions = [&s](const std::string& f, const std::map<std::string, base::Time>&)
      -> base::Result<std::map<std::string, std::string>> {
    return s.folder(f)
        .value("restoreErrors", json::object())
        .get<std::map<std::string, std::string>>();
  };
  m.onGetIgnores = [&s](const std::string& f) {
    auto ig = s.folder(f).value("ignores", json::object());
    return model::Ignores{
        .Lines = ig.value("lines", json::array()).get<std::vector<std::string>>(),
        .Patterns = ig.value("patterns", json::array()).get<std::vector<std::string>>(),
        .err = errorOf(ig, "error")};
  };
  m.onSetIgnores = [&s](const std::string& f, const std::vector<std::string>& lines) {
    auto r = s.folder(f);
    r["ignores"] = json{{"lines", lines}, {"patterns", lines}};
    s.setFolder(f, std::move(r));
    return base::Error{};
  };
  m.onGlobalDirectoryTree = [&s](const std::string& f, const std::string&, int, bool) {
    return s.folder(f).value("tree", json());
  };
  m.onScanFolder = [&s](const std::string& f) { return errorOf(s.folder(f), "scanError"); };
  m.onScanFolderSubdirs = [&s](const std::string& f, const std::vector<std::string>&) {
    return errorOf(s.folder(f), "scanError");
  };
  m.onDeviceStatistics = [&s] { return deviceStatsOf(s.get("deviceStats")); };
  m.onFolderStatistics = [&s] { return folderStatsOf(s.get("folderStats")); };
  m.onConnectionStats = [&s, &cfg] {
    json conns = json::object();
    for (const auto& [id, dc] : *cfg.Devices()) {
      conns[id.String()] = model::ConnectionInfo{.Paused = dc.Paused};
    }
    json total = model::ConnectionInfo{.At = base::RealClock().Now()};
    const json given = s.get("connections");
    if (given.is_object()) {
      const json listed = given.value("connections", json::object());
      for (const auto& [id, v] : listed.items()) conns[id].update(v);
      total.update(given.value("total", json::object()));
    }
    return json{{"connections", conns}, {"total", total}};
  };
  m.onUsageReportingStats = [&s](int, bool) {
    auto v = s.get("report");
    return v.is_null() ? json::object() : v;
  };
}

// ---- Event buffers ----

// A buffer as the service sees it: a poll waits in short slices and ends
// early while the fixture stops the service, which would otherwise wait
// out the poll's time-out (a minute) for the connection to end.
class stoppableBuffer final : public events::BufferedSubscription {
 public:
  stoppableBuffer(std::unique_ptr<events::BufferedSubscription> inner,
                  const std::atomic<bool>& stopping)
      : inner_(std::move(inner)), stopping_(stopping) {}

  std::vector<events::Event> Since(int64_t id, std::vector<events::Event> list,
                                   base::Duration timeout) override {
    const size_t had = list.size();
    const auto end = std::chrono::steady_clock::now() + timeout.Chrono();
    for (;;) {
      const auto left = end - std::chrono::steady_clock::now();
      const auto slice = std::clamp<std::chrono::nanoseconds>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(left), {}, kSlice);
      list = inner_->Since(id, std::move(list), base::Duration(slice.count()));
      if (list.size() != had || stopping_ || slice < kSlice) return list;
    }
  }

 private:
  static constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(100);
  const std::unique_ptr<events::BufferedSubscription> inner_;
  const std::atomic<bool>& stopping_;
};

// ---- Restarts ----

// The exit codes the service posts, taken by the restarting thread. Made
// once and never freed: the service posts from detached threads.
struct exitQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> codes;
  bool done = false;
};

exitQueue& exits() {
  static auto* q = new exitQueue;
  return *q;
}

// A free loopback port, so that a restart listens where the page looks.
int freePort() {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  if (!l) {
    std::cerr << "guifixture: no free port: " << l.error().Text() << '\n';
    std::exit(1);
  }
  const std::string addr = (*l)->Addr();
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

// Answers as the program's model does for the options: a change of those
// that need a restart cannot take effect before one.
class restartMarker final : public config::Committer {
 public:
  bool CommitConfiguration(const config::Configuration& from,
                           const config::Configuration& to) override {
    return from.Options.RequiresRestartOnly() == to.Options.RequiresRestartOnly();
  }
  std::string String() const override { return "restartMarker"; }
  base::Error VerifyConfiguration(const config::Configuration&,
                                  const config::Configuration&) override {
    return {};
  }
};

// ---- Lines ----

class fixture {
 public:
  fixture() {
    h_.Cfg().GUI.RawAddress = "127.0.0.1:" + std::to_string(freePort());
    lookup_.Handle([this](const httpclient::testing::RecordedRequest& r) { return lookup(r); });
    wireModel(h_.Model(), s_, *h_.Wrapper());
    h_.Wrapper()->Subscribe(std::make_shared<restartMarker>());
    sub_ = h_.Bus().Subscribe(events::EventType(kDefaultEventMask));
    diskSub_ = h_.Bus().Subscribe(events::EventType(kDiskEventMask));
    buf_ = std::make_unique<stoppableBuffer>(
        events::NewBufferedSubscription(sub_, kEventBufferSize), stopping_);
    diskBuf_ = std::make_unique<stoppableBuffer>(
        events::NewBufferedSubscription(diskSub_, kEventBufferSize), stopping_);
  }
  ~fixture() {
    stop();
    h_.Bus().Unsubscribe(sub_);
    h_.Bus().Unsubscribe(diskSub_);
  }

  apiServiceDeps deps() {
    auto d = h_.Deps();
    d.discoveryFile = h_.Dir() / "discovery.txt";
    d.defaultSub = buf_.get();
    d.diskSub = diskBuf_.get();
    d.guiErrors = warnings_;
    d.systemLog = systemLog_;
    d.releases = &releases_;
    d.installer = &releases_;
    if (!upgradedTo_.Version.empty()) d.build = &upgradedTo_;
    d.discoverer = &discovery_;
    d.ipLookupURL = lookup_.URL("");
    d.exit = [](int code) {
      auto& q = exits();
      std::lock_guard lk(q.mu);
      q.codes.push_back(code);
      q.cv.notify_all();
    };
    d.opener = [](std::string_view path) {
      emit({{"notice", "opened"}, {"path", path}});
      return base::Error{};
    };
    d.storage = {.rootPrefix = "", .mounts = [this] {
                   std::lock_guard lk(mountsMu_);
                   return base::Result<std::vector<util::mount::MountPoint>>(mounts_);
                 }};
    return d;
  }

  void start() {
    h_.Start(deps());
    std::lock_guard lk(outMu);
    std::cout << h_.Svc().Addr() << '\n' << std::flush;
  }

  // Takes the posted exit codes until the input ends: each stops the
  // service; a restart or an upgrade serves again after about a second.
  void restarts() {
    auto& q = exits();
    std::unique_lock lk(q.mu);
    for (;;) {
      q.cv.wait(lk, [&] { return q.done || !q.codes.empty(); });
      if (q.done) return;
      const int code = q.codes.front();
      q.codes.pop_front();
      lk.unlock();
      stop();
      emit({{"notice", "stopped"}, {"code", code}});
      lk.lock();
      if (code == kExitSuccess) continue;
      if (q.cv.wait_for(lk, std::chrono::seconds(1), [&] { return q.done; })) return;
      lk.unlock();
      if (code == kExitUpgrading) upgraded();
      stopping_ = false;
      h_.Start(deps());
      emit({{"notice", "serving"}, {"addr", h_.Svc().Addr()}});
      lk.lock();
    }
  }

  json apply(const json& line) {
    const std::string op = line.at("op").get<std::string>();
    if (op == "home") {
      return {{"home", h_.Dir().path()}, {"config", h_.ConfigPath()}};
    }
    if (op == "event") {
      const std::string type = line.at("type").get<std::string>();
      auto t = events::UnmarshalEventType(type);
      if (t.Bits() == 0) throw std::runtime_error("unknown event type " + type);
      h_.Bus().Log(t, line.value("data", json()));
      return json::object();
    }
    if (op == "folder") {
      const std::string id = line.at("folder").get<std::string>();
      json rec = s_.folder(id);
      for (const auto& [k, v] : line.items()) {
        if (k != "op" && k != "folder") rec[k] = v;
      }
      checkFolder(rec);
      s_.setFolder(id, std::move(rec));
      return json::object();
    }
    if (op == "deviceStats" || op == "folderStats" || op == "connections" || op == "report") {
      const json& v = line.at("value");
      if (!v.is_object()) throw std::runtime_error(op + ": value is not an object");
      // Converted once before it is kept, so that no answer meets a bad shape.
      if (op == "deviceStats") deviceStatsOf(v);
      if (op == "folderStats") folderStatsOf(v);
      if (op == "connections") checkConnections(v);
      s_.set(op, v);
      return json::object();
    }
    if (op == "listeners") {
      std::map<std::string, connections::ListenerStatus> st;
      const json value = line.value("value", json::object());
      for (const auto& [uri, v] : value.items()) {
        auto& l = st[uri];
        if (v.contains("error") && !v["error"].is_null()) l.error = v["error"].get<std::string>();
        l.lanAddresses = v.value("lanAddresses", std::vector<std::string>{});
        l.wanAddresses = v.value("wanAddresses", std::vector<std::string>{});
      }
      auto& c = h_.Connections();
      std::lock_guard lk(c.mu);
      c.status = std::move(st);
      if (line.contains("natType")) c.natType = line["natType"].get<std::string>();
      return json::object();
    }
    if (op == "discovery") {
      std::map<std::string, base::Error> errs;
      const json errors = line.value("errors", json::object());
      for (const auto& [name, e] : errors.items()) {
        errs[name] = e.is_null() ? base::Error{} : base::NewError(e.get<std::string>());
      }
      std::map<protocol::DeviceID, std::vector<std::string>> cache;
      const json listed = line.value("cache", json::object());
      for (const auto& [d, addrs] : listed.items()) {
        cache[deviceOf(d)] = addrs.get<std::vector<std::string>>();
      }
      std::lock_guard lk(discovery_.mu);
      discovery_.errors = std::move(errs);
      discovery_.cache = std::move(cache);
      return json::object();
    }
    if (op == "lookup") {
      const std::string ip = line.at("ip").get<std::string>();
      json answer = line.value("answer", json());
      const int status = line.value("status", 200);
      std::lock_guard lk(lookupMu_);
      lookups_[ip] = {status, answer};
      return json::object();
    }
    if (op == "release") {
      std::lock_guard lk(releases_.mu);
      releases_.tag = line.value("latest", "");
      releases_.listErr = errorOf(line, "listError");
      releases_.installErr = errorOf(line, "installError");
      return json::object();
    }
    if (op == "cpu") {
      h_.Rater().rate = line.at("rate").get<double>();
      return json::object();
    }
    if (op == "warning") {
      mainLogger().Warnln(line.at("message").get<std::string>());
      return json::object();
    }
    if (op == "storage") {
      std::vector<util::mount::MountPoint> ms;
      for (const auto& m : line.value("mounts", json::array())) {
        ms.push_back({.Device = m.value("device", "/dev/fixture"),
                      .Path = m.at("path").get<std::string>(),
                      .Type = "ext4",
                      .Opts = {"rw"}});
      }
      std::lock_guard lk(mountsMu_);
      mounts_ = std::move(ms);
      return json::object();
    }
    if (op == "mkdir") {
      const std::filesystem::path rel = line.at("path").get<std::string>();
      if (rel.is_absolute()) throw std::runtime_error("mkdir: the path must be relative");
      for (const auto& part : rel) {
        if (part == "..") throw std::runtime_error("mkdir: the path must stay in the home");
      }
      const auto abs = std::filesystem::path(h_.Dir().path()) / rel;
      std::filesystem::create_directories(abs);
      return {{"path", abs.string()}};
    }
    throw std::runtime_error("unknown op " + op);
  }

  void quit() {
    auto& q = exits();
    std::lock_guard lk(q.mu);
    q.done = true;
    q.cv.notify_all();
  }

 private:
  // The program that serves after an upgrade is the installed release.
  void upgraded() {
    std::lock_guard lk(releases_.mu);
    if (releases_.installed.empty()) return;
    BuildSettings s = ProgramBuildSettings();
    s.version = releases_.installed.back();
    upgradedTo_ = setBuildMetadata(s);
  }

  // Stops the service without waiting for its event polls to time out.
  void stop() {
    stopping_ = true;
    h_.Stop();
  }

  httpclient::testing::FakeResponse lookup(const httpclient::testing::RecordedRequest& r) {
    std::string ip;
    const auto q = r.target.find('?');
    if (q != std::string::npos) {
      for (const auto& [k, v] : http::ParseQuery(std::string_view(r.target).substr(q + 1))) {
        if (k == "ip") ip = v;
      }
    }
    std::lock_guard lk(lookupMu_);
    auto it = lookups_.find(ip);
    if (it == lookups_.end()) return {.status = 404, .body = "unknown address\n"};
    return {.status = it->second.first,
            .body = "var remote_ip_info = " + it->second.second.dump() + ";"};
  }

  // Declared before the harness, so they outlive the service: a poll of a
  // connection the service still serves while it goes may be in a buffer.
  std::shared_ptr<events::Subscription> sub_, diskSub_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<events::BufferedSubscription> buf_, diskBuf_;
  testutil::GUIHarness h_;
  store s_;
  testutil::fakeDiscovery discovery_;
  testutil::fakeReleases releases_;
  BuildMetadata upgradedTo_;  // empty until an upgrade; set by the restarting thread
  std::shared_ptr<logger::Recorder> warnings_ =
      logger::NewRecorder(logger::DefaultLogger(), logger::LogLevel::kWarn, 5, 0);
  std::shared_ptr<logger::Recorder> systemLog_ =
      logger::NewRecorder(logger::DefaultLogger(), logger::LogLevel::kDebug, 250, 10);
  std::mutex lookupMu_;
  std::map<std::string, std::pair<int, json>> lookups_;  // guarded by lookupMu_
  std::mutex mountsMu_;
  std::vector<util::mount::MountPoint> mounts_;  // guarded by mountsMu_
  httpclient::testing::FakeServer lookup_;
};

int run() {
  // Standard output carries the replies; the log goes to standard error.
  logger::DefaultLogger().SetOutput([](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  });
  fixture fx;
  fx.start();
  std::thread restarter([&] { fx.restarts(); });
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.empty()) continue;
    json reply;
    try {
      reply = fx.apply(json::parse(text));
      reply["ok"] = true;
    } catch (const std::exception& e) {
      reply = json{{"error", e.what()}};
    }
    emit(reply);
  }
  fx.quit();
  restarter.join();
  return 0;
}

}  // namespace
}  // namespace tw::tarnwick

int main() { return tw::tarnwick::run(); }
