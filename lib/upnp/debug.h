// The "upnp" debug facility; internal to lib/upnp.
#pragma once

#include "logger/logger.h"

namespace tw::upnp {

const logger::Logger& l();

}  // namespace tw::upnp
