/*
 * Creates the component's logger on first call; registered makes that call during static
 * initialization.
 */
#include "protocol/debug.h"

namespace tw::protocol {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("protocol", "The BEP protocol");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::protocol
