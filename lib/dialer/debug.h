// The "dialer" debug facility; internal to lib/dialer.
#pragma once

#include "logger/logger.h"

namespace tw::dialer {

const logger::Logger& l();

}  // namespace tw::dialer
