/*
 * Hands a URL to a Chrome-style application window first, and runs xdg-open only when that attempt
 * reports an error.
 */
#include "openurl.h"

#include "browser/browser.h"
#include "exec/exec.h"

namespace tw::tarnwick {

base::Error openURL(const std::string& url) {
  // A false result is success, so xdg-open is skipped.
  if (!browser::TryBrowser(browser::kAppStyleChrome, url)) return {};
  return exec::Run(exec::Command{.args = {"xdg-open", url},
                                 .out = exec::Stdio::kNull,
                                 .err = exec::Stdio::kNull,
                                 .newProcessGroup = true});
}

}  // namespace tw::tarnwick
