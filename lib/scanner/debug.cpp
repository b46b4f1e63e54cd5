/*
 * Creates the logger on the first call and forces that call during program start-up.
 */
#include "scanner/debug.h"

namespace tw::scanner {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("scanner", "File change detection and hashing");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::scanner
