// The "scanner" debug facility; internal to lib/scanner.
#pragma once

#include "logger/logger.h"

namespace tw::scanner {

const logger::Logger& l();

}  // namespace tw::scanner
