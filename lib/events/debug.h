// The "events" debug facility; internal to lib/events.
#pragma once

#include "logger/logger.h"

namespace tw::events {

const logger::Logger& l();

}  // namespace tw::events
