// The protocol component's debug facility "protocol". Internal to the
// component and its tests.
#pragma once

#include "logger/logger.h"

namespace tw::protocol {

const logger::Logger& l();

}  // namespace tw::protocol
