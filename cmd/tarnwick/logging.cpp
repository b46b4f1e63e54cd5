/*
 * Builds each facility's logger once, on the first call, and returns that same object afterwards.
 */
#include "logging.h"

namespace tw::tarnwick {

const logger::Logger& mainLogger() {
  static const logger::Logger l = logger::Facility("main", "Main package");
  return l;
}

const logger::Logger& httpLogger() {
  static const logger::Logger l = logger::Facility("http", "REST API");
  return l;
}

}  // namespace tw::tarnwick
