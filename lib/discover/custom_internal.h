// The custom discovery finder itself, for its tests. Internal to
// lib/discover.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "discover/custom.h"

namespace tw::discover {

// One definition line: the device and its addresses as parsed.
struct customDefinition {
  protocol::DeviceID device;
  std::vector<std::string> addresses;
};

class customClient final : public FinderService {
 public:
  customClient(const protocol::DeviceID& myID, std::string file, CustomOptions opts);
  ~customClient() override;
  customClient(const customClient&) = delete;
  customClient& operator=(const customClient&) = delete;

  std::optional<CacheMap> Cache() const override { return cache_.Cache(); }
  base::Error Error() const override { return {}; }
  LookupResult Lookup(const protocol::DeviceID& device) override;
  base::Error Serve(const base::Context& ctx) override;
  std::string String() const override { return "custom"; }

  // Readings of the file finished so far (a missing file counts).
  int Readings() const { return readings_.load(); }

  // Starts the reading task; throws what std::thread throws.
  void start();

  // One line (line feed included) into its definition; fails with
  // "malformed define." or the device ID parser's error.
  base::Result<customDefinition> parseLine(const std::string& line) const;

 private:
  void readFile();
  void registerDevice(const customDefinition& def);

  // Set at construction.
  const protocol::DeviceID myID_;
  const std::string file_;
  base::Clock& clock_;
  const ResolveTCPFn resolve_;

  cache cache_;
  std::atomic<int> readings_{0};
  base::Chan<int> done_{0};  // closed by the destructor
  std::thread reader_;
};

}  // namespace tw::discover
