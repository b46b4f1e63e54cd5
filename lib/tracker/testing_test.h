// Tests only: a device certificate, a configuration with secret folders
// pointed at a fake tracker, and a service on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "config/wrapper.h"
#include "foldersecret/helper.h"
#include "foldersecret/secret.h"
#include "logger/logger.h"
#include "tlsutil/certificate.h"
#include "tracker/faketracker_test.h"
#include "tracker/service.h"

namespace tw::tracker::testing {

// Every line of the process logger while alive.
class LogLines {
 public:
  LogLines() {
    logger::DefaultLogger().SetOutput([this](std::string_view s) {
      std::lock_guard g(mu_);
      lines_.emplace_back(s);
    });
  }
  ~LogLines() {
    logger::DefaultLogger().SetOutput(
        [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); });
  }
  std::vector<std::string> Lines() {
    std::lock_guard g(mu_);
    return lines_;
  }
  int Count(std::string_view part) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline protocol::DeviceID idOf(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a.fill(b);
  return protocol::DeviceID(a);
}

class TrackerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tracker-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    auto c = tlsutil::NewCertificate((dir_ / "cert.pem").string(), (dir_ / "key.pem").string(),
                                     "tarnwick", 0);
    ASSERT_TRUE(c);
    cert = *c;
    myID = protocol::NewDeviceID(cert.Leaf());
  }
  void TearDown() override {
    svc.reset();
    std::filesystem::remove_all(dir_);
  }

  // A new secret folder of the own device alone; its ID is the secret.
  config::FolderConfiguration secretFolder(const std::string& label = "f") {
    auto key = foldersecret::NewSecretKey();
    config::FolderConfiguration f;
    f.ID = key->String();
    f.Label = label;
    f.Path = (dir_ / label).string();
    f.Devices = std::vector{config::FolderDeviceConfiguration{.DeviceID = myID}};
    return f;
  }

  // The configuration, with the given folders and the tracker at url.
  void configure(const std::string& url, std::vector<config::FolderConfiguration> folders,
                 std::function<void(config::Configuration&)> edit = {}) {
    config::Configuration c = config::New(myID);
    c.Options.TrackerURL = url;
    c.Folders = folders;
    if (edit) edit(c);
    cfg = config::Wrap((dir_ / "config.xml").string(), c);
  }

  void start(ServiceOptions o = {}) {
    o.clock = &serviceClock;
    if (!o.errorLine) {
      o.errorLine = [this](std::string_view s) {
        std::lock_guard lk(errMu);
        errorLines.emplace_back(s);
      };
    }
    svc = NewService(*cfg, cert, myID, "v1.2.3", {}, std::move(o));
  }

  // True when the next announce is due exactly d after now: the client's
  // timer is armed (after its exchange) and fires at d, not before.
  bool nextAnnounceAfter(base::Duration d) {
    if (!clock.BlockUntilPending(1)) return false;
    const size_t ran = serviceClock.ran;
    clock.Advance(d - base::Milliseconds(1));
    if (serviceClock.ran != ran) return false;
    clock.Advance(base::Milliseconds(1));
    return serviceClock.ran == ran + 1;
  }

  // The fake clock as the service sees it, counting the timers that ran: the
  // client re-arms its timer as soon as the announce the timer started ends,
  // so the pending count cannot tell whether the timer fired.
  struct CountingClock : base::Clock {
    explicit CountingClock(base::FakeClock& c) : inner(c) {}
    base::Time Now() override { return inner.Now(); }
    uint64_t Schedule(base::Duration d, std::function<void()> fn) override {
      return inner.Schedule(d, [this, fn = std::move(fn)] {
        ran++;
        fn();
      });
    }
    bool Cancel(uint64_t id) override { return inner.Cancel(id); }
    base::FakeClock& inner;
    std::atomic<size_t> ran{0};
  };

  std::filesystem::path dir_;
  static inline int counter_ = 0;
  tlsutil::Certificate cert;
  protocol::DeviceID myID;
  base::FakeClock clock;
  CountingClock serviceClock{clock};
  std::unique_ptr<config::Wrapper> cfg;
  std::shared_ptr<Service> svc;
  std::mutex errMu;
  std::vector<std::string> errorLines;
};

}  // namespace tw::tracker::testing
