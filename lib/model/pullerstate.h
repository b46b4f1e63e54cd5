// PullerState: what the progress emitter reads of one file being pulled.
// The folder runners' shared puller state implements it; the runner owns
// the state and registers it with the emitter while the pull runs. The
// folder, the file record and the creation time never change while it is
// registered; the other accessors take the state's own lock, so callers
// may hold their own locks (the emitter's lock is always taken first).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/time.h"
#include "protocol/bep.h"

namespace tw::model {

// One file's pull progress as the GUI shows it.
struct pullerProgress {
  int64_t Total = 0;  // all blocks of the file
  int64_t Reused = 0;
  int64_t CopiedFromOrigin = 0;
  int64_t CopiedFromOriginShifted = 0;
  int64_t CopiedFromElsewhere = 0;
  int64_t Pulled = 0;
  int64_t Pulling = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;

  bool operator==(const pullerProgress&) const = default;
};

// The keys "total", "reused", "copiedFromOrigin", "copiedFromOriginShifted",
// "copiedFromElsewhere", "pulled", "pulling", "bytesDone", "bytesTotal".
void to_json(nlohmann::json& j, const pullerProgress& p);

class PullerState {
 public:
  virtual ~PullerState() = default;

  // Fixed while the state is registered.
  virtual const std::string& Folder() const = 0;
  virtual const protocol::FileInfo& File() const = 0;
  // When the state was made: tells one pull attempt of a file from another.
  virtual base::Time Created() const = 0;

  // Under the state's lock. Available lists the indexes of the blocks in
  // the temporary file, in the order they arrived; during one pull it only
  // grows, so an earlier answer stays a prefix of a later one.
  virtual std::vector<int32_t> Available() const = 0;
  // When Available last grew.
  virtual base::Time AvailableUpdated() const = 0;
  virtual pullerProgress Progress() const = 0;
  // When any progress was last made.
  virtual base::Time Updated() const = 0;
};

}  // namespace tw::model
