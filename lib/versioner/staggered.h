// Staggered versioning: keeps versions tagged with the time of archiving
// and thins them out with age (at most one per 30 s within the first hour,
// one per hour within a day, one per day within 592000 s, then one per
// week up to the maximum age). Its cleaner is a base::Service the owner
// runs while the folder runs. Borrows the folder's filesystem and owns the
// filesystem of its versions directory. Archive (from runner threads) and
// cleaning passes (from the service thread) take one lock, so they never
// work on the versions directory at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/supervisor.h"
#include "fs/filesystem.h"
#include "sync/sync.h"
#include "versioner/versioner.h"

namespace tw::versioner {

// Versions younger than `end` seconds are kept at most one per `step`.
struct Interval {
  int64_t step = 0;
  int64_t end = 0;
  bool operator==(const Interval&) const = default;
};

class Staggered final : public Versioner, public base::Service {
 public:
  static constexpr int64_t kDefaultMaxAgeS = 365 * 86400;
  static constexpr int64_t kDefaultCleanIntervalS = 3600;

  // versionsFs is rooted at the versions directory and must be of the basic
  // type (versions are moved there by one rename of the system). maxAgeS 0
  // or below means no maximum age; a cleanIntervalS of 0 or below cannot
  // drive a timer and means kDefaultCleanIntervalS.
  Staggered(std::shared_ptr<fs::Filesystem> folderFs, std::shared_ptr<fs::Filesystem> versionsFs,
            int64_t maxAgeS, int64_t cleanIntervalS, base::Clock& clock);
  Staggered(const Staggered&) = delete;
  Staggered& operator=(const Staggered&) = delete;

  // Moves the file into the versions directory with the current time as
  // tag, then expires that file's old versions.
  base::Error Archive(std::string_view path) override;

  // Cleans at once, then every cleaning interval until ctx is done or Stop.
  base::Error Serve(const base::Context& ctx) override;
  void Stop() override;
  std::string String() const override;

  // One cleaning pass over the whole versions directory.
  void Clean();

  int64_t cleanIntervalS() const { return cleanIntervalS_; }
  const std::array<Interval, 4>& intervals() const { return interval_; }
  std::string describe() const;

 private:
  // The caller holds mu_. versions: one file's versions, oldest first.
  void expireLocked(const std::vector<std::string>& versions);
  std::vector<std::string> toRemoveLocked(const std::vector<std::string>& versions,
                                          const base::Time& now);

  // Set at construction.
  const std::shared_ptr<fs::Filesystem> folderFs_;
  const std::shared_ptr<fs::Filesystem> versionsFs_;
  const int64_t cleanIntervalS_;
  const std::array<Interval, 4> interval_;
  base::Clock& clock_;
  base::Context stop_;
  std::function<void()> stopFn_;

  // Held for the whole of every Archive and every cleaning pass.
  sync::Mutex mu_;
};

// Reads "maxAge" (seconds), "cleanInterval" (seconds) and "versionsPath"
// (empty: ".tarnwick/Archive" in the folder; absolute; or relative to the
// folder's root) from params.
std::shared_ptr<Staggered> NewStaggered(const std::string& folderID,
                                        std::shared_ptr<fs::Filesystem> folderFs,
                                        const Params& params,
                                        base::Clock& clock = base::RealClock());

}  // namespace tw::versioner
