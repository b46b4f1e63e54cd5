// The aggregator's debug facility, "watchaggregator". Internal.
#pragma once

#include "logger/logger.h"

namespace tw::watchaggregator {

const logger::Logger& l();

}  // namespace tw::watchaggregator
