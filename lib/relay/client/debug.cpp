/*
 * Holds the one "relay" logger, which registered creates during static initialisation already.
 */
#include "relay/client/debug.h"

namespace tw::relay {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("relay", "");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::relay
