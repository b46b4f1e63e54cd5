// The "versioner" debug facility; internal to lib/versioner.
#pragma once

#include "logger/logger.h"

namespace tw::versioner {

const logger::Logger& l();

}  // namespace tw::versioner
