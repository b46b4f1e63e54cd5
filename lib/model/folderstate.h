// stateTracker: a folder's state (idle, scanning, syncing or error), when
// it last changed and the last folder error, each change announced as a
// "StateChanged" event. The folder runner base holds one; the model's
// scans, the pull passes and the runner's loop change it, REST status
// queries read it. Borrows the event bus and the clock, which outlive it.
// Safe from any thread: one lock, held while the event is posted, so two
// changes of a folder are announced in the order they were made.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "events/events.h"
#include "model/service.h"
#include "sync/sync.h"

namespace tw::model {

class stateTracker {
 public:
  stateTracker(std::string folderID, events::Logger& bus, base::Clock& clock);
  stateTracker(const stateTracker&) = delete;
  stateTracker& operator=(const stateTracker&) = delete;

  // Changes the state; the same state again posts nothing. The error state
  // is entered only through setError: asking for it here is a bug ("must
  // use setError"). The recorded error stays as it is.
  void setState(folderState s);
  // The state, the time of its last change and the last recorded error,
  // read together.
  folderStateInfo getState();
  // Records the error and enters the error state, or with no error clears
  // it and enters idle. Posts an event on every call, even when nothing
  // changed: the folder base decides which calls are worth making.
  void setError(const base::Error& err);

 private:
  const std::string folderID_;
  events::Logger& bus_;
  base::Clock& clock_;

  sync::Mutex mut_;
  // Guarded by mut_.
  folderState current_ = folderState::idle;
  base::Error err_;
  base::Time changed_;  // zero until the first change
};

}  // namespace tw::model
