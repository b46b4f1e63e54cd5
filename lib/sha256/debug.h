// The "sha256" debug facility; internal to lib/sha256.
#pragma once

#include "logger/logger.h"

namespace tw::sha256 {

const logger::Logger& l();

}  // namespace tw::sha256
