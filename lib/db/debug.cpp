/*
 * Makes one shared logger on first use, which the reference below triggers at start-up.
 */
#include "db/debug.h"

namespace tw::db {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("db", "The database layer");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::db
