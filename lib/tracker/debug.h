// The tracker's facility logger ("tracker"); internal to the component.
#pragma once

#include "logger/logger.h"

namespace tw::tracker {

const logger::Logger& l();

}  // namespace tw::tracker
