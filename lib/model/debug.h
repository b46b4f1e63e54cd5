// The model's facility logger ("model"); internal to the component.
#pragma once

#include "logger/logger.h"

namespace tw::model {

const logger::Logger& l();

}  // namespace tw::model
