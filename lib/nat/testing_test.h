// Fakes for the port-mapping service's tests: a NAT device that grants or
// refuses what the test says and records every request, and a capture of
// the log lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "nat/structs.h"

namespace tw::nat::testing {

struct Request {
  std::string protocol;
  int internalPort = 0;
  int externalPort = 0;
  std::string description;
  base::Duration lease;
};

class FakeDevice final : public Device {
 public:
  // Grants the port asked for, on the external IP, from the local IP.
  FakeDevice(std::string id, std::string_view externalIP, std::string_view localIP = "")
      : id_(std::move(id)), external_(net::ParseIP(externalIP)), local_(net::ParseIP(localIP)) {}

  base::Result<int> AddPortMapping(const Protocol& protocol, int internalPort, int externalPort,
                                   const std::string& description, base::Duration lease) override {
    std::lock_guard lk(mu_);
    requests_.push_back({protocol, internalPort, externalPort, description, lease});
    if (grant_) return grant_(externalPort);
    return externalPort;
  }
  base::Result<std::optional<net::IP>> GetExternalIPAddress() override {
    std::lock_guard lk(mu_);
    if (!external_) return base::Fail(base::NewError("no external address"));
    return external_;
  }
  std::optional<net::IP> GetLocalIPAddress() const override { return local_; }
  std::string ID() const override { return id_; }

  // How the device answers a request for a port from now on; null grants it.
  void SetGrant(std::function<base::Result<int>(int port)> g) {
    std::lock_guard lk(mu_);
    grant_ = std::move(g);
  }
  void SetExternalIP(std::string_view ip) {
    std::lock_guard lk(mu_);
    external_ = net::ParseIP(ip);
  }
  std::vector<Request> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // The external ports asked for, in order.
  std::vector<int> Ports() const {
    std::vector<int> out;
    for (const auto& r : Requests()) out.push_back(r.externalPort);
    return out;
  }

 private:
  const std::string id_;
  mutable std::mutex mu_;
  std::optional<net::IP> external_;  // guarded by mu_; absent: the request fails
  const std::optional<net::IP> local_;
  std::function<base::Result<int>(int)> grant_;  // guarded by mu_
  std::vector<Request> requests_;                // guarded by mu_
};

inline base::Result<int> Refuse(int port) {
  return base::Fail(base::NewError("refused port " + std::to_string(port)));
}

// The "LEVEL: message" of every line logged while it lives, with the "nat"
// debug lines.
class LogCapture {
 public:
  LogCapture() {
    logger::DefaultLogger().SetOutput([this](std::string_view line) {
      std::string l(line);
      for (std::string_view level : {"DEBUG: ", "INFO: ", "WARNING: "}) {
        if (size_t i = l.find(level); i != std::string::npos) {
          l = l.substr(i);
          break;
        }
      }
      while (!l.empty() && l.back() == '\n') l.pop_back();
      std::lock_guard lk(mu_);
      lines_.push_back(l);
    });
    logger::DefaultLogger().SetDebug("nat", true);
  }
  ~LogCapture() {
    logger::DefaultLogger().SetDebug("nat", false);
    logger::DefaultLogger().SetOutput(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines holding the text.
  size_t Count(std::string_view part) {
    auto lines = Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Index of the first line holding the text, or -1.
  int IndexOf(std::string_view part) {
    auto lines = Lines();
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace tw::nat::testing
