/*
 * Builds the tracker's logger once, forced at program start by the static reference.
 */
#include "tracker/debug.h"

namespace tw::tracker {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("tracker", "Secret Folder Tracker");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::tracker
