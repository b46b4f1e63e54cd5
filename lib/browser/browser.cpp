/*
 * Starts a Chrome-family browser on a URL by trying a fixed list of commands in order. TryBrowser
 * fills the URL into a constant argument template through replaceURL once, then passes the same
 * arguments to one candidate after another until a process starts. Why a candidate failed goes
 * only to the debug log; the caller just gets ErrNoBrowser. The lists and the logger are built on
 * first use and not changed afterwards.
 */
#include "browser/browser.h"

#include "exec/exec.h"
#include "logger/logger.h"

namespace tw::browser {

const base::Error ErrNoBrowser = base::NewError("no browsers are found");

namespace {

const logger::Logger& l() {
  static const logger::Logger log = logger::Facility("browser", "browser");
  return log;
}

// Tried in this order; a name without "/" is looked up on PATH.
const std::vector<std::string>& candidates() {
  static const std::vector<std::string> c = {
      "chrome",
      "google-chrome",
      "chrome-stable",
      "google-chrome-stable",
      "/opt/google/chrome/chrome",
      "/opt/google/chrome/google-chrome",
  };
  return c;
}

const std::vector<std::string>& optionAppStyleChrome() {
  static const std::vector<std::string> o = {
      "--app-shell-host-window-size=1100x640",
      "--disable-suggestions-ui",
      "--disable-sync",
      "--disable-sync-app-list",
      "--disable-tab-for-desktop-share",
      "--remember-cert-error-decisions",
      "--no-pings",
      "--disable-infobars",
      "--new-window",
      "--app=%s",
  };
  return o;
}

std::string joined(const std::vector<std::string>& args) {
  std::string s = "[";
  for (size_t i = 0; i < args.size(); i++) s.append(i ? " " : "").append(args[i]);
  return s + "]";
}

}  // namespace

std::vector<std::string> replaceURL(const std::vector<std::string>& args, std::string_view url) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& arg : args) {
    std::string s;
    size_t from = 0;
    // Searches arg only, never the text already inserted, and at + 2 steps over the placeholder.
    // For "a%sb" and the URL U the loop appends "a" and U, and the tail "b" follows after it.
    for (size_t at; (at = arg.find("%s", from)) != std::string::npos; from = at + 2) {
      s.append(arg, from, at - from).append(url);
    }
    out.push_back(s.append(arg, from));
  }
  return out;
}

base::Error TryBrowser(int style, std::string_view url) {
  if (style != kAppStyleChrome) return ErrNoBrowser;
  const std::vector<std::string> args = replaceURL(optionAppStyleChrome(), url);
  for (const auto& candidate : candidates()) {
    l().Debugln("executing", candidate, joined(args));
    exec::Command cmd{.args = {candidate},
                      .in = exec::Stdio::kInherit,
                      .out = exec::Stdio::kInherit,
                      .err = exec::Stdio::kInherit};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    // Dropping the process leaves the browser running; it is reaped when it ends.
    auto p = exec::Process::Start(cmd);
    // Success means the process started, not that the page was shown.
    if (p) return {};
    l().Debugln(p.error());
  }
  return ErrNoBrowser;
}

}  // namespace tw::browser
