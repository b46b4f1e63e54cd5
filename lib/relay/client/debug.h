// The "relay" debug facility; internal to lib/relay.
#pragma once

#include "logger/logger.h"

namespace tw::relay {

const logger::Logger& l();

}  // namespace tw::relay
