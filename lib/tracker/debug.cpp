#include "tracker/debug.h"

namespace tw::tracker {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("tracker", "The secret-folder tracker");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::tracker
