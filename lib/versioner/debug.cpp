/*
 * Creates the facility on first use, which the reference below forces during static
 * initialization.
 */
#include "versioner/debug.h"

namespace tw::versioner {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("versioner", "File versioning");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::versioner
