// The "upgrade" debug facility; internal to lib/upgrade.
#pragma once

#include "logger/logger.h"

namespace tw::upgrade {

const logger::Logger& l();

}  // namespace tw::upgrade
