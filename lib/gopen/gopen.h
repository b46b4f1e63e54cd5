// Opening a path or address on the desktop of the machine that runs the
// daemon: "xdg-open" from the search path with the text as its only
// argument. The opener is left to run, not waited for, and reaped when it
// ends. Safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tw::gopen {

// Starts the opener; the error of starting it ("xdg-open" not found among
// them). What the opener does afterwards is not seen.
base::Error Start(std::string_view target);

}  // namespace tw::gopen
