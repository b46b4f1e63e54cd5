// Trashcan versioning: keeps the last replaced or deleted copy of each file
// under its own path in ".tarnwick/Archive" and, when "cleanoutDays" is
// above 0, removes copies archived longer ago than that. Its cleaner is a
// base::Service the owner runs while the folder runs: first 60 s after it
// starts, then 24 h after the end of each run. Borrows the folder's
// filesystem (shared). Archive (from runner threads) and the clean-out
// (from the service thread) take one lock, so the clean-out never judges a
// copy by the time it had before it was archived.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/supervisor.h"
#include "fs/filesystem.h"
#include "sync/sync.h"
#include "versioner/versioner.h"

namespace tw::versioner {

class Trashcan final : public Versioner, public base::Service {
 public:
  static constexpr base::Duration kFirstCleanoutDelay = base::Seconds(60);
  static constexpr base::Duration kCleanoutInterval = base::Hours(24);

  // cleanoutDays 0 or below keeps copies for ever.
  Trashcan(std::shared_ptr<fs::Filesystem> folderFs, int64_t cleanoutDays, base::Clock& clock);
  Trashcan(const Trashcan&) = delete;
  Trashcan& operator=(const Trashcan&) = delete;

  // Moves the file to ".tarnwick/Archive/<path>", replacing an earlier
  // copy, and stamps it with the current time.
  base::Error Archive(std::string_view path) override;

  base::Error Serve(const base::Context& ctx) override;
  void Stop() override;
  // "trashcan@0x..."
  std::string String() const override;

  // Removes the copies older than cleanoutDays and the directories left
  // empty, ".tarnwick/Archive" itself included; nothing when cleanoutDays
  // is 0 or below. A walk error ends it and is returned; removal failures
  // are skipped.
  base::Error CleanoutArchive();

  int64_t cleanoutDays() const { return cleanoutDays_; }
  std::string describe() const;

 private:
  // Set at construction.
  const std::shared_ptr<fs::Filesystem> fs_;
  const int64_t cleanoutDays_;
  base::Clock& clock_;
  base::Context stop_;
  std::function<void()> stopFn_;

  // Held for the whole of every Archive and every clean-out.
  sync::Mutex mu_;
};

// Reads "cleanoutDays" from params.
std::shared_ptr<Trashcan> NewTrashcan(const std::string& folderID,
                                      std::shared_ptr<fs::Filesystem> folderFs,
                                      const Params& params, base::Clock& clock = base::RealClock());

}  // namespace tw::versioner
