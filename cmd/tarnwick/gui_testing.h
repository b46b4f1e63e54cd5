// In-process test helpers of the REST API service: a service on
// 127.0.0.1 under a real supervisor with a short back-off, over a real
// configuration wrapper and fake views, and a curl client that speaks to
// it. Included by tests and benchmarks only.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/supervisor.h"
#include "config/config.h"
#include "config/wrapper.h"
#include "fs/testing.h"
#include "gui.h"
#include "http/curl_testing.h"
#include "model/fake_restmodel.h"
#include "tlsutil/certificate.h"

namespace tw::tarnwick::testutil {

inline constexpr std::string_view kTestAPIKey = "test-api-key";

// The fakes below answer from their public fields. A test sets them before
// the requests that read them; a writer racing the server's threads (the
// browser test fixture) holds mu while it changes them.
class fakeConnections final : public connectionsIntf {
 public:
  std::string NATType() const override {
    std::lock_guard lk(mu);
    return natType;
  }
  std::map<std::string, connections::ListenerStatus> Status() const override {
    std::lock_guard lk(mu);
    return status;
  }
  mutable std::mutex mu;
  std::string natType = "unknown";
  std::map<std::string, connections::ListenerStatus> status;
};

class fixedRater final : public rater {
 public:
  double Rate() const override { return rate; }
  std::atomic<double> rate = 0;
};

class fakeDiscovery final : public discoveryView {
 public:
  std::map<std::string, base::Error> ChildErrors() const override {
    std::lock_guard lk(mu);
    return errors;
  }
  std::map<protocol::DeviceID, std::vector<std::string>> Cache() const override {
    std::lock_guard lk(mu);
    return cache;
  }
  mutable std::mutex mu;
  std::map<std::string, base::Error> errors;
  std::map<protocol::DeviceID, std::vector<std::string>> cache;
};

// The release listing and the installer in one: the latest release is tag,
// or listErr; installing records the tag and answers installErr.
class fakeReleases final : public upgrade::ReleaseSource, public upgrade::Upgrader {
 public:
  base::Result<upgrade::Release> Latest(const std::string&, std::string_view, bool) override {
    listings++;
    std::lock_guard lk(mu);
    if (listErr) return base::Fail(listErr);
    return upgrade::Release{.Tag = tag};
  }
  base::Error To(const upgrade::Release& rel) override {
    std::lock_guard lk(mu);
    installed.push_back(rel.Tag);
    return installErr;
  }
  std::mutex mu;
  std::string tag;
  base::Error listErr, installErr;
  std::atomic<int> listings{0};
  std::vector<std::string> installed;
};

inline protocol::DeviceID testDeviceID() {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return protocol::DeviceID(b);
}

// The JSON body of a response.
inline nlohmann::json parse(const http::testing::CurlResponse& r) {
  return nlohmann::json::parse(r.body);
}

// The keys of a JSON object text, in the order written.
inline std::vector<std::string> keysInOrder(const nlohmann::ordered_json& o) {
  std::vector<std::string> out;
  for (const auto& [k, _] : o.items()) out.push_back(k);
  return out;
}

// Polls cond until it holds or the limit passes.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class GUIHarness {
 public:
  // An ECDSA pair stands ready, so no run makes an RSA one unless the test
  // removes it.
  explicit GUIHarness(bool makeCertificate = true) {
    cfg_ = config::New(testDeviceID());
    cfg_.GUI.Enabled = true;
    cfg_.GUI.RawAddress = "127.0.0.1:0";
    cfg_.GUI.APIKey = std::string(kTestAPIKey);
    if (makeCertificate) {
      auto c = tlsutil::NewCertificate(CertFile(), KeyFile(), "tarnwick", 0);
      if (!c) std::abort();
    }
  }
  ~GUIHarness() { Stop(); }

  config::Configuration& Cfg() { return cfg_; }
  std::string CertFile() const { return dir_ / "https-cert.pem"; }
  std::string KeyFile() const { return dir_ / "https-key.pem"; }
  std::string CSRFFile() const { return dir_ / "csrftokens.txt"; }
  const fs::testutil::TempDir& Dir() const { return dir_; }

  // The deps of a new service; tests change them before Start.
  apiServiceDeps Deps() {
    return apiServiceDeps{
        .id = testDeviceID(),
        .cfg = wrapper_.get(),
        .httpsCertFile = CertFile(),
        .httpsKeyFile = KeyFile(),
        .csrfTokensFile = CSRFFile(),
        .model = &model_,
        .connections = &conns_,
        .cpu = &rater_,
        .bus = &bus_,
    };
  }
  // Makes the wrapper from Cfg() (once) and starts a service made from deps
  // under the supervisor; waits for its first listen when wait is set.
  void Start(apiServiceDeps deps, bool wait = true) {
    deps.cfg = Wrapper();
    svc_ = newAPIService(std::move(deps));
    wrapper_->Subscribe(svc_);
    sup_ = std::make_unique<base::Supervisor>(base::SupervisorSpec{
        .name = "main",
        .failureBackoff = base::Milliseconds(50),
        // The fakes the service reads end with the harness: a service left
        // behind by a stop that ran out of time on a loaded machine went on
        // serving from them. The bound only ends a real hang.
        .stopTimeout = base::Seconds(120),
        .log = [](std::string_view) {},
    });
    sup_->Add(svc_);
    sup_->ServeBackground();
    if (wait && !svc_->WaitStarted()) std::abort();
  }
  void Start() { Start(Deps()); }
  void Stop() {
    if (sup_) sup_->Stop();
    sup_.reset();
    if (svc_ && wrapper_) wrapper_->Unsubscribe(svc_);
    svc_.reset();
  }

  config::Wrapper* Wrapper() {
    if (!wrapper_) wrapper_ = config::Wrap(configPath_, cfg_, bus_);
    return wrapper_.get();
  }
  // Before the wrapper is made.
  void SetConfigPath(std::string path) { configPath_ = std::move(path); }
  const std::string& ConfigPath() const { return configPath_; }
  model::testing::FakeRESTModel& Model() { return model_; }
  fakeConnections& Connections() { return conns_; }
  fixedRater& Rater() { return rater_; }
  // A request with the API key and a body.
  http::testing::CurlResponse PostWithKey(std::string_view path, std::string body) {
    return WithKey("POST", path, {}, std::move(body), true);
  }
  apiService& Svc() { return *svc_; }
  events::Logger& Bus() { return bus_; }

  // Whether a run other than the one listening at first listens within the
  // wait (a GUI change rebuilds the listener on a new port).
  bool WaitNewRun(const std::string& first) {
    return eventually([&] {
      auto a = svc_->Addr();
      return !a.empty() && a != first;
    });
  }
  std::string URL(std::string_view path, bool tls = false) {
    return std::string(tls ? "https://" : "http://") + svc_->Addr() + std::string(path);
  }
  // A request with the API key. A GUI change rebuilds the listener on a
  // new port: a request that finds none is sent again to the next one.
  http::testing::CurlResponse WithKey(std::string method, std::string_view path,
                                      std::vector<std::string> headers = {}, std::string body = {},
                                      bool sendBody = false) {
    headers.push_back("X-API-Key: " + std::string(kTestAPIKey));
    http::testing::CurlResponse res;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      const std::string addr = svc_->Addr();
      if (addr.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      res = http::testing::Fetch({.method = method,
                                  .url = "http://" + addr + std::string(path),
                                  .headers = headers,
                                  .body = body,
                                  .sendBody = sendBody});
      if (res.status != 0) return res;
    } while (std::chrono::steady_clock::now() < end);
    return res;
  }
  http::testing::CurlResponse Get(std::string_view path, std::vector<std::string> headers = {}) {
    return http::testing::Fetch({.url = URL(path), .headers = std::move(headers)});
  }

 private:
  fs::testutil::TempDir dir_;
  std::string configPath_ = dir_ / "setting.dat";
  events::Logger bus_;
  config::Configuration cfg_;
  std::unique_ptr<config::Wrapper> wrapper_;
  model::testing::FakeRESTModel model_;
  fakeConnections conns_;
  fixedRater rater_;
  std::shared_ptr<apiService> svc_;
  std::unique_ptr<base::Supervisor> sup_;
};

}  // namespace tw::tarnwick::testutil
