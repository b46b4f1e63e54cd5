// The filesystem layer's debug facilities: "fs" for every debug line of this
// component, "walkfs" to log the single lookups of walks. Internal.
#pragma once

#include "logger/logger.h"

namespace tw::fs {

const logger::Logger& l();
const logger::Logger& walkLogger();

}  // namespace tw::fs
