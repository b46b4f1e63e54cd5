// Opening a URL in a Chrome-family browser as an application window
// without tabs or address bar. The browser is started and left to run: it
// is not waited for, only reaped once it ends. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::browser {

// "no browsers are found": no candidate could be started.
extern const base::Error ErrNoBrowser;

// The application-window style, the only style there is.
inline constexpr int kAppStyleChrome = 1;

// Starts the first candidate browser that can be started with the URL;
// ErrNoBrowser when none can (or for an unknown style).
base::Error TryBrowser(int style, std::string_view url);

// A copy of args with "%s" in each argument replaced by the URL; the URL
// itself is never searched, so a "%s" inside it stays as it is.
std::vector<std::string> replaceURL(const std::vector<std::string>& args, std::string_view url);

}  // namespace tw::browser
