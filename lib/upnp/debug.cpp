/*
 * Builds one shared logger on first call; the namespace-scope reference below makes that call
 * during static initialization.
 */
#include "upnp/debug.h"

namespace tw::upnp {

const logger::Logger& l() {
  static const logger::Logger f = logger::Facility("upnp", "UPnP discovery and port mapping");
  return f;
}

namespace {
[[maybe_unused]] const logger::Logger& registered = l();
}  // namespace

}  // namespace tw::upnp
