/*
 * Builds the logger once, on first use; registered forces that use during static initialization.
 */
#include "connections/debug.h"

namespace tw::connections {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("connections", "Connection handling");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::connections
