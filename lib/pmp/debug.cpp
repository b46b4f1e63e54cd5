/*
 * Creates the logger on first use; the namespace-scope reference forces that during start-up.
 */
#include "pmp/debug.h"

namespace tw::pmp {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("pmp", "NAT-PMP discovery and port mapping");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::pmp
