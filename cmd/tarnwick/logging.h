// The program's two log facilities: "main" for start-up, the command-line
// actions and the process roles, "http" for the REST API. Registered on
// first use; any thread.
#pragma once

#include "logger/logger.h"

namespace tw::tarnwick {

const logger::Logger& mainLogger();
const logger::Logger& httpLogger();

}  // namespace tw::tarnwick
