/*
 * Makes the "upgrade" logger on first use, and forces that use at start.
 */
#include "upgrade/debug.h"

namespace tw::upgrade {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("upgrade", "Binary upgrades");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::upgrade
