/*
 * Blocks on the queue until it closes, gathering paths in an ordered set, which then becomes the
 * list for a single Scan call.
 */
#include "model/pullscanner.h"

#include <set>
#include <vector>

#include "model/debug.h"
#include "model/service.h"

namespace tw::model {

void pullScannerRoutine(base::Chan<std::string>& queue, service& runner) {
  std::set<std::string> paths;
  for (;;) {
    auto path = queue.Recv();
    if (!path) break;  // closed: the pass is over
    paths.insert(std::move(*path));
  }
  if (paths.empty()) return;

  std::vector<std::string> subdirs;
  subdirs.reserve(paths.size());
  // The runner's name serves only the log line, so it is not built unless debugging is on.
  const bool debug = l().IsDebugging();
  const std::string name = debug ? runner.String() : std::string();
  for (const auto& p : paths) {
    if (debug) l().Debugln(name, "scheduling scan after pulling for", p);
    subdirs.push_back(p);
  }
  (void)runner.Scan(subdirs);
}

}  // namespace tw::model
