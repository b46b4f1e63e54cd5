/*
 * Arms the rescan timer with a random spread and carries requests and delays from callers to the
 * loop. Scan and Delay block until the loop receives, so they need a running loop or a ctx that
 * ends.
 */
#include "model/folderscanner.h"

#include "base/format.h"
#include "model/debug.h"

namespace tw::model {

folderScanner::folderScanner(base::Duration interval, std::string name, base::Clock& clock,
                             rand::PseudoRandom& rng)
    : name_(std::move(name)),
      rng_(rng),
      interval_(interval.Nanoseconds()),
      timer_(clock.NewTimer(base::Milliseconds(1))),
      timerC_(timer_.C()) {}

void folderScanner::Reschedule() {
  const int64_t interval = interval_.load();
  if (interval <= 0) return;
  // In 128 bits: 3 × interval + r overflows 64 for intervals above 2^61 ns.
  const __int128 r = rng_.Int63n(interval > INT64_MAX / 2 ? INT64_MAX : 2 * interval);
  // An interval of 60 s with r from 0 to just under 120 s gives 45 s to just under 75 s.
  const auto next = base::Duration(static_cast<int64_t>((3 * __int128{interval} + r) / 4));
  l().Debugln(String(), "next rescan in", next);
  ResetTimer(next);
}

std::optional<base::Error> folderScanner::Scan(const std::vector<std::string>& subdirs,
                                               const base::Context& ctx) {
  auto reply = std::make_shared<base::Chan<base::Error>>(1);
  if (now.Send(rescanRequest{subdirs, reply}, ctx)) return std::nullopt;
  // The loop took the request: it answers after the scan, which ends soon
  // after ctx does.
  base::Error err;
  bool ok = false;
  if (base::Select(reply->OnRecv(&err, &ok), ctx.OnDone()) == 0) return err;
  // The reply and the end of ctx can both be ready; a reply already queued is preferred.
  if (auto late = reply->TryRecv()) return *late;
  return std::nullopt;
}

bool folderScanner::Delay(base::Duration d, const base::Context& ctx) {
  return !delay.Send(d, ctx);
}

void folderScanner::ResetTimer(base::Duration d) {
  sync::LockGuard g(timerMut_);
  // If the timer has already fired, its expiry may still be queued and would start an extra scan.
  if (!timer_.Stop()) timerC_.TryRecv();
  timer_.Reset(d);
}

void folderScanner::StopTimer() {
  sync::LockGuard g(timerMut_);
  if (!timer_.Stop()) timerC_.TryRecv();
}

}  // namespace tw::model
