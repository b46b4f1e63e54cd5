// The database layer's facility logger ("db"); internal to the component.
#pragma once

#include "logger/logger.h"

namespace tw::db {

const logger::Logger& l();

}  // namespace tw::db
