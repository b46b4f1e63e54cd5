/*
 * Makes each log facility once, on first use; the two references at the end force that use during
 * start-up, before anything has been logged.
 */
#include "fs/debug.h"

namespace tw::fs {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("fs", "Filesystem access");
  return f;
}

const logger::Logger& walkLogger() {
  static const logger::Logger f = logger::Facility("walkfs", "Filesystem access while walking");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registeredFS = l();
[[maybe_unused]] const logger::Logger& registeredWalkFS = walkLogger();
}  // namespace

}  // namespace tw::fs
