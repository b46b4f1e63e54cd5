/*
 * Creates the shared logger once, on first use or at the latest during static initialisation.
 */
#include "discover/debug.h"

namespace tw::discover {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("discover", "Remote device discovery");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::discover
