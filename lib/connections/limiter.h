// The bandwidth limiter: an overall send and receive limit for all devices
// together and a send and receive limit per device, from the configuration
// (KiB/s, 0 or less unlimited); connections to devices on the LAN are exempt
// unless limitBandwidthInLan is on. One per process, made by the connection
// service; the connection handler wraps each authenticated connection's
// reading and writing side with it. It follows the configuration as a
// Committer. The data path takes no lock: an unlimited configuration costs
// one flag read and two bucket calls per read or write. Any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "config/wrapper.h"
#include "connections/tokenbucket.h"
#include "protocol/deviceid.h"
#include "sync/sync.h"

namespace tw::connections {

// The capacity of every bucket, and so the largest single wait: larger
// reads and writes are waited for in chunks of this size.
inline constexpr int64_t kLimiterBurst = 524288;

// Waits on several waiters one after the other; the first error ends it.
class totalWaiter final : public waiter {
 public:
  explicit totalWaiter(std::vector<std::shared_ptr<waiter>> ws) : ws_(std::move(ws)) {}
  base::Error WaitN(const base::Context& ctx, int64_t n) override;

 private:
  const std::vector<std::shared_ptr<waiter>> ws_;
};

// Takes n bytes from w in chunks of at most kLimiterBurst; errors ignored.
void take(waiter& w, int64_t n);

// A connection's reading side that takes what it read from its waiter,
// after the read (so a limit delays the read that went over it), unless the
// peer is on the LAN and LAN connections are exempt.
class limitedReader final : public base::Reader {
 public:
  // Borrows reader, which must outlive this.
  limitedReader(base::Reader& reader, std::shared_ptr<const std::atomic<bool>> limitsLAN,
                std::shared_ptr<waiter> w, bool isLAN)
      : reader_(reader), limitsLAN_(std::move(limitsLAN)), waiter_(std::move(w)), isLAN_(isLAN) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  base::Reader& reader_;
  const std::shared_ptr<const std::atomic<bool>> limitsLAN_;
  const std::shared_ptr<waiter> waiter_;
  const bool isLAN_;
};

// The writing side: waits for the whole buffer first, then writes it.
class limitedWriter final : public base::Writer {
 public:
  limitedWriter(base::Writer& writer, std::shared_ptr<const std::atomic<bool>> limitsLAN,
                std::shared_ptr<waiter> w, bool isLAN)
      : writer_(writer), limitsLAN_(std::move(limitsLAN)), waiter_(std::move(w)), isLAN_(isLAN) {}
  base::Error Write(std::span<const uint8_t> buf) override;

 private:
  base::Writer& writer_;
  const std::shared_ptr<const std::atomic<bool>> limitsLAN_;
  const std::shared_ptr<waiter> waiter_;
  const bool isLAN_;
};

class limiter final : public config::Committer {
 public:
  // Both overall buckets unlimited, no device buckets yet; borrows clock.
  explicit limiter(base::Clock& clock = base::RealClock());

  // The reading and writing side of a connection to remoteID, waiting on
  // the device's buckets and then the overall ones. Borrows reader and
  // writer. A device without buckets gets new unlimited ones.
  std::pair<std::unique_ptr<base::Reader>, std::unique_ptr<base::Writer>> getLimiters(
      const protocol::DeviceID& remoteID, base::Reader& reader, base::Writer& writer, bool isLAN);

  base::Error VerifyConfiguration(const config::Configuration&,
                                  const config::Configuration&) override {
    return {};
  }
  // Applies the limits; always true (no restart needed).
  bool CommitConfiguration(const config::Configuration& from,
                           const config::Configuration& to) override;
  std::string String() const override { return "connections.limiter"; }

  // The device's receive and send buckets; null when it has none.
  std::pair<std::shared_ptr<TokenBucket>, std::shared_ptr<TokenBucket>> deviceBuckets(
      const protocol::DeviceID& id);
  TokenBucket& overallRead() { return *read_; }
  TokenBucket& overallWrite() { return *write_; }

 private:
  std::shared_ptr<TokenBucket> newBucket();
  // True when the device's limits changed.
  bool setLimitsLocked(const config::DeviceConfiguration& dev);
  void processDevicesConfigurationLocked(const config::Configuration& from,
                                         const config::Configuration& to,
                                         std::vector<std::string>& lines);

  base::Clock& clock_;
  sync::Mutex mu_;  // the maps, and the whole of a commit
  const std::shared_ptr<TokenBucket> write_;
  const std::shared_ptr<TokenBucket> read_;
  // Read without the lock on every read and write.
  const std::shared_ptr<std::atomic<bool>> limitsLAN_;
  // Guarded by mu_.
  std::unordered_map<protocol::DeviceID, std::shared_ptr<TokenBucket>> deviceReadLimiters_;
  std::unordered_map<protocol::DeviceID, std::shared_ptr<TokenBucket>> deviceWriteLimiters_;
};

// A limiter subscribed to cfg, after a first commit from a document whose
// only settings are overall limits of -1 (so that it always applies and
// logs the overall limits).
std::shared_ptr<limiter> newLimiter(config::Wrapper& cfg, base::Clock& clock = base::RealClock());

}  // namespace tw::connections
