// The statistics' facility logger ("stats"); internal to the component.
#pragma once

#include "logger/logger.h"

namespace tw::stats {

const logger::Logger& l();

}  // namespace tw::stats
