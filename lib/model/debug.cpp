/*
 * Creates the model's logger on first use and forces that during static initialization.
 */
#include "model/debug.h"

namespace tw::model {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("model", "The root hub");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::model
