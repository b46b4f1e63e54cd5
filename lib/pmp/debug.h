// The "pmp" debug facility; internal to lib/pmp.
#pragma once

#include "logger/logger.h"

namespace tw::pmp {

const logger::Logger& l();

}  // namespace tw::pmp
