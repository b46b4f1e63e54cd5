/*
 * Creates the nat log facility on first use, which happens during program start.
 */
#include "nat/debug.h"

namespace tw::nat {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("nat", "NAT discovery and port mapping");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::nat
