// The "config" debug facility; internal to lib/config.
#pragma once

#include "logger/logger.h"

namespace tw::config {

const logger::Logger& l();

}  // namespace tw::config
