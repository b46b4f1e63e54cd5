// The pull scanner of a pull pass: paths the pass found in an unexpected
// state (a file changed since its scan, a resurrected parent, unexpected
// entries in a directory to delete) are sent to its queue, and once the
// pass has closed the queue it asks the runner for one scan of all of them.
// One task per pass runs pullScannerRoutine; the pass does not wait for it.
#pragma once

#include <string>

#include "base/chan.h"

namespace tw::model {

class service;

// Collects the paths sent on the queue until it is closed, each once, then,
// when there were any, calls the runner's Scan with them (which waits until
// the runner's loop has run the scan, after the pass). The scan's result is
// not used. Runs on the caller's thread; the runner outlives it.
void pullScannerRoutine(base::Chan<std::string>& queue, service& runner);

}  // namespace tw::model
