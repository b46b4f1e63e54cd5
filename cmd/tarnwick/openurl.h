// Opening a URL for the user: a Chrome-family browser as an application
// window when one can be started, else the desktop's default opener. Used
// for the GUI at start-up and by -browser-only. Safe from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace tw::tarnwick {

// Returns at once when a browser window was started. Otherwise runs
// "xdg-open" with the URL in a process group of its own (signals to ours do
// not reach it), waits for it and returns its failure.
base::Error openURL(const std::string& url);

}  // namespace tw::tarnwick
