/*
 * Builds the package's logger on first use and forces that use during static initialization.
 */
#include "sha256/debug.h"

namespace tw::sha256 {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("sha256", "SHA256 hashing package");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::sha256
