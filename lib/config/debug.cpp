/*
 * Creates the logging facility on the first call of l, which static initialization makes at
 * startup.
 */
#include "config/debug.h"

namespace tw::config {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("config", "Configuration loading and saving");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::config
