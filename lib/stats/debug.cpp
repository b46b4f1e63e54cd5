/*
 * Makes the facility logger on the first call to l(), which `registered` forces during static
 * initialisation.
 */
#include "stats/debug.h"

namespace tw::stats {

const logger::Logger& l() {
  static const logger::Logger f =
      logger::Facility("stats", "Persistent device and folder statistics");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::stats
