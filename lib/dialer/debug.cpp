#include "dialer/debug.h"

namespace tw::dialer {

const logger::Logger& l() {
  // Switched by QMTRACE rather than TWTRACE (the logger knows).
  static const logger::Logger f = logger::Facility("dialer", "Dialing connections");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::dialer
