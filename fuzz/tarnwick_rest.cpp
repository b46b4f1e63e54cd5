// What a client of the GUI port sends the REST API: the login fields
// (Authorization, Cookie, X-API-Key and the CSRF header) and the bodies of
// the configuration, folder, device and ignore posts, through the whole
// filter chain of the service. The first input byte picks the route, the
// following lines up to an empty one are header fields, the rest is the
// body. Whatever arrives, a request refused by the login or the CSRF check
// changes neither the configuration nor anything in the model.
//
// Posting a new plain GUI password hashes it at bcrypt's full cost, about a
// tenth of a second: inputs naming a password are left out, so that the
// run is spent on the decoders and not on the hash.
#include <stdlib.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bcrypt.h"
#include "config/config.h"
#include "config/wrapper.h"
#include "gui.h"
#include "http/httptest.h"
#include "logger/logger.h"
#include "model/fake_restmodel.h"

using namespace tw;
using namespace tw::tarnwick;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The device whose GUI this is; the first five characters of its ID name the
// CSRF cookie and header ("LJNFU").
const protocol::DeviceID kMe{[] {
  std::array<uint8_t, 32> b{};
  b.fill(0x5A);
  return b;
}()};
const protocol::DeviceID kPeer{[] {
  std::array<uint8_t, 32> b{};
  b.fill(0x11);
  return b;
}()};

constexpr char kAPIKey[] = "fuzz-api-key";
// Inputs one service serves before it is made anew.
constexpr int kInputsPerService = 1000;
// A token the CSRF check knows from its file.
constexpr char kCSRFToken[] = "fuzzcsrftokenfuzzcsrftokenfuzzcs";

// Every wait of the service ends at once: refusals pause on this clock.
class InstantClock final : public base::Clock {
 public:
  base::Time Now() override { return base::Time::Unix(1767225600, 0); }
  uint64_t Schedule(base::Duration, std::function<void()> fn) override {
    fn();
    return ++ids_;
  }
  bool Cancel(uint64_t) override { return false; }

 private:
  std::atomic<uint64_t> ids_{0};
};

class NoConnections final : public connectionsIntf {
 public:
  std::string NATType() const override { return "unknown"; }
  std::map<std::string, connections::ListenerStatus> Status() const override { return {}; }
};

class NoCPU final : public rater {
 public:
  double Rate() const override { return 0; }
};

// The routes the input picks from: the posts whose bodies or query values
// the service decodes.
std::vector<std::string> routes() {
  return {
      "/rest/system/config",
      "/rest/config/folder",
      "/rest/config/options",
      "/rest/config/folder/delete",
      "/rest/db/ignores?folder=default",
      "/rest/folder/versions?folder=default",
      "/rest/system/pause?device=" + kPeer.String(),
      "/rest/system/resume",
      "/rest/db/override?folder=default",
      "/rest/db/prio?folder=default&file=a%2Fb",
      "/rest/discovery/custom",
      "/rest/system/ping",
  };
}

// The service's files, in memory, for the whole run.
std::string serviceDir() {
  char tmpl[] = "/dev/shm/tw-fuzz-rest-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  static const std::string dir = tmpl;
  std::atexit([] { std::filesystem::remove_all(dir); });
  std::ofstream(dir + "/csrftokens.txt") << kCSRFToken << "\n";
  return dir;
}

// The service over a configuration wrapper and a fake model. The fake keeps
// every call, so the service is made anew now and then.
struct Service {
  explicit Service(std::string d) : dir(std::move(d)) {
    baseline = config::New(kMe);
    baseline.GUI.Enabled = true;
    baseline.GUI.RawAddress = "127.0.0.1:8384";
    baseline.GUI.APIKey = kAPIKey;
    baseline.GUI.User = "admin";
    baseline.GUI.Password = bcryptHash("pw", 4).value();
    config::DeviceConfiguration peer;
    peer.DeviceID = kPeer;
    peer.Name = "peer";
    baseline.Devices->push_back(peer);
    config::FolderConfiguration folder;
    folder.ID = "default";
    folder.Path = dir + "/default";
    folder.Devices = std::vector<config::FolderDeviceConfiguration>{{.DeviceID = kPeer}};
    baseline.Folders = std::vector<config::FolderConfiguration>{folder};

    wrapper = config::Wrap(dir + "/config.dat", baseline, bus, clock);
    svc = newAPIService({
        .id = kMe,
        .cfg = wrapper.get(),
        .csrfTokensFile = dir + "/csrftokens.txt",
        .discoveryFile = dir + "/discovery.txt",
        .model = &model,
        .connections = &connections,
        .cpu = &cpu,
        .noUpgrade = true,
        .exit = [](int) {},
        .clock = &clock,
        .bus = &bus,
        .assets = auto_::AssetMap{},
        .opener = [](std::string_view) { return base::Error(); },
        .ipLookupURL = "",
    });
    handler = svc->buildHandler(wrapper->GUI());
  }
  std::string dir;
  InstantClock clock;
  events::Logger bus;
  config::Configuration baseline;
  std::unique_ptr<config::Wrapper> wrapper;
  model::testing::FakeRESTModel model;
  NoConnections connections;
  NoCPU cpu;
  std::shared_ptr<apiService> svc;
  http::Handler handler;
  const std::vector<std::string> routes = ::routes();
};

// The model calls made while serving a request. An override runs on a task
// of the service after its answer, so it may land during a later input and
// is not counted.
size_t servedCalls(model::testing::FakeRESTModel& m) {
  size_t n = 0;
  for (const auto& c : m.Calls()) n += c.op != "Override";
  return n;
}

bool namesPassword(std::string_view in) {
  std::string lower(in);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("password") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::DefaultLogger().SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (namesPassword(in)) return 0;
  static const std::string dir = serviceDir();
  static std::unique_ptr<Service> s;
  static int served = 0;
  if (served++ % kInputsPerService == 0) {
    s.reset();  // waits for the tasks of the old one
    s = std::make_unique<Service>(dir);
  }
  s->wrapper->Replace(s->baseline).waiter.Wait();
  const config::Configuration before = s->wrapper->RawCopy();

  http::Header header;
  header.Set("Host", "127.0.0.1:8384");
  for (;;) {
    const size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    header.Add(http::TrimBlanks(line.substr(0, colon)),
               std::string(http::TrimBlanks(line.substr(colon + 1))));
  }
  auto r = http::Request::Parse("POST", s->routes[data[0] % s->routes.size()], std::move(header));
  check(r.has_value());  // the routes are fixed and well-formed
  r->SetRemoteAddr("127.0.0.1:40000");
  r->SetBodyReader([body = std::string(in)]() -> base::Result<std::string> { return body; });

  const size_t callsBefore = servedCalls(s->model);
  http::testing::ResponseRecorder w;
  s->handler(w, *r);
  if (w.Code() == 401 || w.Code() == 403) {
    check(s->wrapper->RawCopy() == before);
    check(servedCalls(s->model) == callsBefore);
  }
  return 0;
}
