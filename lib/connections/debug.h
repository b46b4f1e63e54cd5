// The "connections" debug facility; internal to lib/connections.
#pragma once

#include "logger/logger.h"

namespace tw::connections {

const logger::Logger& l();

}  // namespace tw::connections
