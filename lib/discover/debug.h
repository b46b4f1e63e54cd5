// The "discover" debug facility, shared by the front and every finder;
// internal to lib/discover.
#pragma once

#include "logger/logger.h"

namespace tw::discover {

const logger::Logger& l();

}  // namespace tw::discover
