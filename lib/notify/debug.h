// The watcher's own debug output, switched on by the environment variable
// NOTIFY_DEBUG (any value) at start: lines "[D] ..." with date and time to
// the microsecond on standard output. Off, the calls cost one flag test.
// Internal to the component; safe from any thread.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tw::notify {

bool dbgEnabled();
// Writes one line: time stamp, then msg, then a newline unless msg has one.
void dbgWrite(std::string_view msg);

// "[D] " followed by the formatted text.
template <typename... A>
void dbgprintf(fmt::format_string<A...> f, A&&... a) {
  if (!dbgEnabled()) return;
  dbgWrite("[D] " + fmt::format(f, std::forward<A>(a)...));
}

// "[D] " followed by each value after a blank.
template <typename... A>
void dbgprint(const A&... v) {
  if (!dbgEnabled()) return;
  std::string s = "[D] ";
  ((s.append(" ").append(fmt::format("{}", v))), ...);
  dbgWrite(s);
}

// Tests switch the output on or off and capture it (null: standard output).
void dbgSetForTest(bool on, std::function<void(std::string_view)> out);

}  // namespace tw::notify
