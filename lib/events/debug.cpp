/*
 * Builds the "events" log facility on first call; registered forces that call at start-up.
 */
#include "events/debug.h"

namespace tw::events {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("events", "Event generation and logging");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::events
