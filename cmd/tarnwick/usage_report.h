// The anonymous usage report: the document reportData builds (sent once a
// day while the user accepts reporting, and shown to the user as a preview
// by the REST API) and the service that sends it. The service is made once
// by start-up, runs under the root supervisor and follows the reporting
// options as a configuration subscriber. Borrows the configuration wrapper,
// the model and the connection service, which must outlive it. Safe from
// any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/supervisor.h"
#include "config/wrapper.h"
#include "net/ip.h"

namespace tw::model {
class modelIntf;
}  // namespace tw::model

namespace tw::connections {
class Service;
}  // namespace tw::connections

namespace tw::tarnwick {

// The highest report version this build produces, and what a preview
// shows when no usable version is asked for.
inline constexpr int kUsageReportVersion = 3;

// What the report reads of the connection service.
class usageConnections {
 public:
  virtual ~usageConnections() = default;
  virtual std::string NATType() const = 0;
};

// The connection service as the report sees it; borrows the service.
std::unique_ptr<usageConnections> usageConnectionsOf(const connections::Service& svc);

// The process and machine figures of a report, each a seam for tests.
struct reportFigures {
  // The hashing benchmark (passes, duration of a pass, weak hashes) in MiB/s.
  std::function<double(int, base::Duration, bool)> cpuBench;
  // The machine's total memory in bytes.
  std::function<base::Result<int64_t>()> memorySize;
  // The heap memory the process holds from the system, in bytes.
  std::function<uint64_t()> memoryObtained;
  std::function<int()> numCPU;
  // Time since the program started.
  std::function<base::Duration()> uptime;
  // A host's address, for the GUI's listen address; none when it does not
  // resolve.
  std::function<std::optional<net::IP>(std::string_view)> resolve;
  // TWNOUPGRADE is set.
  std::function<bool()> noUpgrade;
  std::string version;
  std::string longVersion;
  // "linux-" and the build's architecture name.
  std::string platform;
};

// The figures of this process and machine.
const reportFigures& processFigures();

// The report document of the given version: the base members, from version
// 3 on the version-3 members, last the model's UsageReportingStats for the
// version and preview flag (which replace members of the same name).
// Without the preview flag the model starts its block counts again. Runs the
// hashing benchmark twice (about 1.25 s of one CPU).
nlohmann::json reportData(const config::Wrapper& cfg, model::modelIntf& m,
                          const usageConnections& conns, int version, bool preview,
                          const reportFigures& figures = processFigures());

// The document's form on the wire: compact JSON with the members in
// ascending byte order, "<", ">" and "&" escaped, and a line break.
std::string encodeReport(const nlohmann::json& doc);

// The machine's total memory in bytes, from the first line of the file
// ("MemTotal: <n> kB"). Errors: the open error, "/proc/meminfo parse error
// 1" for an empty file, "/proc/meminfo parse error 2" for a line of another
// form, and the number's parse error.
base::Result<int64_t> memorySize(const std::string& path = "/proc/meminfo");

// The time limit of one report's POST, connecting included: a collector
// that accepts and never answers must not hold the service for ever.
inline constexpr base::Duration kReportPostTimeout = base::Seconds(60);
// Between two reports.
inline constexpr base::Duration kReportInterval = base::Hours(24);

struct usageReportingOptions {
  base::Clock* clock = nullptr;  // RealClock() when null
  // The figures of the report, which must outlive the service;
  // processFigures() when null.
  const reportFigures* figures = nullptr;
  // The time limit of each post.
  base::Duration postTimeout = kReportPostTimeout;
};

class usageReportingService final : public base::Service, public config::Committer {
 public:
  // Use newUsageReportingService.
  usageReportingService(config::Wrapper& cfg, model::modelIntf& m,
                        std::unique_ptr<usageConnections> conns, usageReportingOptions opts);
  usageReportingService(const usageReportingService&) = delete;
  usageReportingService& operator=(const usageReportingService&) = delete;

  // The first report is due urInitialDelayS after the start, later ones 24
  // hours after the previous one; a report is sent only while urAccepted is
  // above 1. Runs until ctx ends or Stop; may run again afterwards.
  base::Error Serve(const base::Context& ctx) override;
  // Ends a running Serve; nothing when none runs.
  void Stop() override;
  std::string String() const override { return "usageReportingService"; }

  base::Error VerifyConfiguration(const config::Configuration&,
                                  const config::Configuration&) override {
    return {};
  }
  // A change of urAccepted, urUniqueID or urURL asks the running loop to
  // report at once. Never waits for the loop: the request is one pending
  // flag, merged with one already set and read when the loop is free; with
  // no loop running it is dropped. Always true.
  bool CommitConfiguration(const config::Configuration& from,
                           const config::Configuration& to) override;

  // Builds and posts one report of version urAccepted; the post's error.
  base::Error sendUsageReport(const base::Context& ctx = {});

 private:
  // One report when accepted, logged; the loop's timer expiry.
  void tick(const base::Context& ctx);
  // Builds the report of version opts.URAccepted and posts it to opts.URURL.
  base::Error send(const base::Context& ctx, const config::OptionsConfiguration& opts);

  // Set at construction.
  config::Wrapper& cfg_;
  model::modelIntf& model_;
  const std::unique_ptr<usageConnections> conns_;
  base::Clock& clock_;
  const reportFigures& figures_;
  const base::Duration postTimeout_;

  std::mutex mu_;
  // Guarded by mu_; set only while Serve runs. The force-run request holds
  // one value at most; each Serve has channels of its own, so a request
  // made while none runs never reaches a later one.
  std::shared_ptr<base::Chan<base::Unit>> forceRun_;
  std::function<void()> stop_;
};

// The service, subscribed to the configuration.
std::shared_ptr<usageReportingService> newUsageReportingService(
    config::Wrapper& cfg, model::modelIntf& m, std::unique_ptr<usageConnections> conns,
    usageReportingOptions opts = {});

}  // namespace tw::tarnwick
