// The "nat" debug facility; internal to lib/nat.
#pragma once

#include "logger/logger.h"

namespace tw::nat {

const logger::Logger& l();

}  // namespace tw::nat
