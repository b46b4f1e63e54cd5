// The "pool" debug facility; internal to lib/pool.
#pragma once

#include "logger/logger.h"

namespace tw::pool {

const logger::Logger& l();

}  // namespace tw::pool
