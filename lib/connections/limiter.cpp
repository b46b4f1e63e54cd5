/*
 * Turns the configured KiB/s limits into token buckets and puts them in the path of a connection's
 * bytes. A commit changes the rate inside the shared bucket objects, so connections wrapped
 * earlier feel it at once. On the data path, limitedReader and limitedWriter pass byte counts to
 * take, which waits on a totalWaiter holding the device's bucket first and the overall one second.
 * mu_ guards the maps of device buckets, while wrapped connections reach their buckets through
 * shared pointers of their own.
 */
#include "connections/limiter.h"

#include <fmt/core.h>

#include <unordered_set>

#include "connections/debug.h"

namespace tw::connections {

namespace {

// Bytes per second for a limit in KiB/s; 0 or less is unlimited.
double rateOf(int kbps) {
  return kbps > 0 ? static_cast<double>(kbps) * 1024 : TokenBucket::kUnlimited;
}

std::string limitText(int kbps) {
  return kbps > 0 ? fmt::format("limit is {} KiB/s", kbps) : "is unlimited";
}

template <typename T>
const std::vector<T>& items(const util::List<T>& list) {
  // Static because a reference to it is returned for a null list and must outlive the call.
  static const std::vector<T> none;
  return list ? *list : none;
}

}  // namespace

base::Error totalWaiter::WaitN(const base::Context& ctx, int64_t n) {
  for (const auto& w : ws_) {
    if (auto err = w->WaitN(ctx, n)) return err;
  }
  return {};
}

void take(waiter& w, int64_t n) {
  const base::Context forever;
  // A failed read comes here with n of 0, and the waiter is still called once.
  if (n < kLimiterBurst) {
    (void)w.WaitN(forever, n);
    return;
  }
  // 1048576 bytes become two waits of 524288, and 524289 becomes 524288 and then 1. A single
  // larger wait could not be met, as no bucket holds more than kLimiterBurst.
  while (n > 0) {
    if (n <= kLimiterBurst) {
      (void)w.WaitN(forever, n);
      return;
    }
    (void)w.WaitN(forever, kLimiterBurst);
    n -= kLimiterBurst;
  }
}

base::Result<size_t> limitedReader::Read(std::span<uint8_t> buf) {
  auto n = reader_.Read(buf);
  // Relaxed order is enough since the flag publishes no other data.
  if (!isLAN_ || limitsLAN_->load(std::memory_order_relaxed)) {
    take(*waiter_, n ? static_cast<int64_t>(*n) : 0);
  }
  return n;
}

base::Error limitedWriter::Write(std::span<const uint8_t> buf) {
  if (!isLAN_ || limitsLAN_->load(std::memory_order_relaxed)) {
    take(*waiter_, static_cast<int64_t>(buf.size()));
  }
  return writer_.Write(buf);
}

limiter::limiter(base::Clock& clock)
    : clock_(clock),
      write_(newBucket()),
      read_(newBucket()),
      limitsLAN_(std::make_shared<std::atomic<bool>>(false)) {}

std::shared_ptr<TokenBucket> limiter::newBucket() {
  return std::make_shared<TokenBucket>(TokenBucket::kUnlimited, kLimiterBurst, clock_);
}

std::pair<std::unique_ptr<base::Reader>, std::unique_ptr<base::Writer>> limiter::getLimiters(
    const protocol::DeviceID& remoteID, base::Reader& reader, base::Writer& writer, bool isLAN) {
  std::shared_ptr<TokenBucket> rd, wr;
  {
    std::lock_guard lk(mu_);
    // An unseen device gets a null entry, filled before the lock is released. Keeping the new
    // buckets in the maps lets a later commit that lists the device set their rates.
    auto& r = deviceReadLimiters_[remoteID];
    if (!r) r = newBucket();
    auto& w = deviceWriteLimiters_[remoteID];
    if (!w) w = newBucket();
    // Copied under the lock, so the buckets live on if a commit erases the entries right
    // afterwards.
    rd = r;
    wr = w;
  }
  auto rw = std::make_shared<totalWaiter>(std::vector<std::shared_ptr<waiter>>{rd, read_});
  auto ww = std::make_shared<totalWaiter>(std::vector<std::shared_ptr<waiter>>{wr, write_});
  return {std::make_unique<limitedReader>(reader, limitsLAN_, rw, isLAN),
          std::make_unique<limitedWriter>(writer, limitsLAN_, ww, isLAN)};
}

bool limiter::setLimitsLocked(const config::DeviceConfiguration& dev) {
  auto& rd = deviceReadLimiters_[dev.DeviceID];
  if (!rd) rd = newBucket();
  auto& wr = deviceWriteLimiters_[dev.DeviceID];
  if (!wr) wr = newBucket();
  double readRate = rateOf(dev.MaxRecvKbps);
  double writeRate = rateOf(dev.MaxSendKbps);
  // Compares with the buckets' own rates, not with the previous configuration. A new device
  // without limits gives false, as its fresh buckets are already unlimited.
  if (wr->Limit() == writeRate && rd->Limit() == readRate) return false;
  rd->SetLimit(readRate);
  wr->SetLimit(writeRate);
  return true;
}

void limiter::processDevicesConfigurationLocked(const config::Configuration& from,
                                                const config::Configuration& to,
                                                std::vector<std::string>& lines) {
  std::unordered_set<protocol::DeviceID> seen;
  for (const auto& dev : items(to.Devices)) {
    if (dev.DeviceID == to.MyID) continue;  // no limits towards ourselves
    seen.insert(dev.DeviceID);
    if (setLimitsLocked(dev)) {
      lines.push_back(fmt::format("Device {} send rate {}, receive rate {}", dev.DeviceID.String(),
                                  limitText(dev.MaxSendKbps), limitText(dev.MaxRecvKbps)));
    }
  }
  for (const auto& dev : items(from.Devices)) {
    // Our own ID was skipped above and so is not in seen; it needs its own test here.
    if (seen.contains(dev.DeviceID) || dev.DeviceID == to.MyID) continue;
    l().Debugf("deviceID: {} should be removed", dev.DeviceID.String());
    // Connections still holding these buckets keep them, unchanged from now.
    deviceWriteLimiters_.erase(dev.DeviceID);
    deviceReadLimiters_.erase(dev.DeviceID);
  }
}

bool limiter::CommitConfiguration(const config::Configuration& from,
                                  const config::Configuration& to) {
  // The lines are logged after the lock is let go.
  std::vector<std::string> lines;
  {
    std::lock_guard lk(mu_);
    processDevicesConfigurationLocked(from, to, lines);
    const auto& o = from.Options;
    const auto& n = to.Options;
    // Unlike the device limits, these are compared between the two documents, so from must differ
    // from to for the overall rates to be set.
    if (o.MaxRecvKbps != n.MaxRecvKbps || o.MaxSendKbps != n.MaxSendKbps ||
        o.LimitBandwidthInLan != n.LimitBandwidthInLan) {
      read_->SetLimit(rateOf(n.MaxRecvKbps));
      write_->SetLimit(rateOf(n.MaxSendKbps));
      limitsLAN_->store(n.LimitBandwidthInLan);
      lines.push_back(fmt::format("Overall send rate {}, receive rate {}", limitText(n.MaxSendKbps),
                                  limitText(n.MaxRecvKbps)));
      lines.push_back(n.LimitBandwidthInLan ? "Rate limits apply to LAN connections"
                                            : "Rate limits do not apply to LAN connections");
    }
  }
  for (const auto& line : lines) l().Infoln(line);
  return true;
}

std::pair<std::shared_ptr<TokenBucket>, std::shared_ptr<TokenBucket>> limiter::deviceBuckets(
    const protocol::DeviceID& id) {
  std::lock_guard lk(mu_);
  // Uses find, so that asking about an unknown device adds no entry.
  auto r = deviceReadLimiters_.find(id);
  auto w = deviceWriteLimiters_.find(id);
  return {r == deviceReadLimiters_.end() ? nullptr : r->second,
          w == deviceWriteLimiters_.end() ? nullptr : w->second};
}

std::shared_ptr<limiter> newLimiter(config::Wrapper& cfg, base::Clock& clock) {
  auto lim = std::make_shared<limiter>(clock);
  cfg.Subscribe(lim);
  // It lists no devices, so the first commit erases nothing and gives buckets to the peers of the
  // current configuration.
  config::Configuration prev;
  prev.Options.MaxSendKbps = -1;
  prev.Options.MaxRecvKbps = -1;
  lim->CommitConfiguration(prev, cfg.RawCopy());
  return lim;
}

}  // namespace tw::connections
