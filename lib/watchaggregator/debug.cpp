/*
 * Creates one shared logger on first use, and forces that use during static initialisation.
 */
#include "watchaggregator/debug.h"

namespace tw::watchaggregator {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("watchaggregator", "Filesystem event watcher");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::watchaggregator
