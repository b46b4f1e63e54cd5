/*
 * Makes the pool logger once, at the latest when this unit's statics are initialized.
 */
#include "pool/debug.h"

namespace tw::pool {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("pool", "The Memory Pool");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::pool
