// The process-wide leveled logger. Every component holds a facility Logger
// derived from DefaultLogger(); a facility's debug lines are written only
// while its switch is on. Lines go to standard output in one write each;
// handlers registered per level see every line of that level and above.
// Control characters in a message other than tab and line feed reach both
// as escapes ("\x1b"), so logged names cannot drive a terminal.
// Logger is a cheap handle (copyable); all of it is safe from any thread.
// Handlers run under the logger's lock: they must be quick and must not log.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/format.h"

namespace tw::logger {

enum class LogLevel : int { kDebug = 0, kVerbose = 1, kInfo = 2, kWarn = 3, kFatal = 4 };

using MessageHandler = std::function<void(LogLevel, const std::string&)>;

// Line flag bits.
inline constexpr int kFlagDate = 1;
inline constexpr int kFlagTime = 2;
inline constexpr int kFlagMicroseconds = 4;
inline constexpr int kFlagLongFile = 8;
inline constexpr int kFlagShortFile = 16;
inline constexpr int kFlagUTC = 32;
inline constexpr int kDefaultFlags = kFlagTime;
// Date, time, microseconds, short file name: set by every SetDebug and by TWTRACE.
inline constexpr int kDebugFlags = 23;

// A format string checked at compile time, with the caller's location.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& s,
                     std::source_location l = std::source_location::current())  // NOLINT
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

// The first operand of an "ln" call, which carries the caller's location.
struct FirstArg {
  template <typename T>
  FirstArg(const T& v, std::source_location l = std::source_location::current())  // NOLINT
      : text(fmt::format("{}", v)), loc(l) {}
  std::string text;
  std::source_location loc;
};

class Logger {
 public:
  struct Root;

  // Handlers receive the line's level and its text, trimmed, without
  // prefix, time, location or marker.
  void AddHandler(LogLevel level, MessageHandler h) const;

  template <typename... A>
  void Debugf(FormatAt<std::type_identity_t<A>...> f, A&&... a) const {
    if (!debugging()) return;
    write(LogLevel::kDebug, f.loc, fmt::format(f.fmt, std::forward<A>(a)...));
  }
  template <typename... A>
  void Verbosef(FormatAt<std::type_identity_t<A>...> f, A&&... a) const {
    write(LogLevel::kVerbose, f.loc, fmt::format(f.fmt, std::forward<A>(a)...));
  }
  template <typename... A>
  void Infof(FormatAt<std::type_identity_t<A>...> f, A&&... a) const {
    write(LogLevel::kInfo, f.loc, fmt::format(f.fmt, std::forward<A>(a)...));
  }
  template <typename... A>
  void Warnf(FormatAt<std::type_identity_t<A>...> f, A&&... a) const {
    write(LogLevel::kWarn, f.loc, fmt::format(f.fmt, std::forward<A>(a)...));
  }
  // Writes the line, runs the handlers, then ends the process with status 1.
  template <typename... A>
  [[noreturn]] void Fatalf(FormatAt<std::type_identity_t<A>...> f, A&&... a) const {
    fatal(f.loc, fmt::format(f.fmt, std::forward<A>(a)...));
  }

  // Operands in their default text form, joined by blanks, newline-ended.
  template <typename... A>
  void Debugln(FirstArg first, const A&... rest) const {
    if (!debugging()) return;
    write(LogLevel::kDebug, first.loc, joinLn(first.text, rest...));
  }
  template <typename... A>
  void Verboseln(FirstArg first, const A&... rest) const {
    write(LogLevel::kVerbose, first.loc, joinLn(first.text, rest...));
  }
  template <typename... A>
  void Infoln(FirstArg first, const A&... rest) const {
    write(LogLevel::kInfo, first.loc, joinLn(first.text, rest...));
  }
  template <typename... A>
  void Warnln(FirstArg first, const A&... rest) const {
    write(LogLevel::kWarn, first.loc, joinLn(first.text, rest...));
  }
  template <typename... A>
  [[noreturn]] void Fatalln(FirstArg first, const A&... rest) const {
    fatal(first.loc, joinLn(first.text, rest...));
  }

  // Name -> description of every facility registered with a description.
  std::map<std::string, std::string> Facilities() const;
  // Names whose debug switch is on, in no fixed order.
  std::vector<std::string> FacilityDebugging() const;
  // Registers a facility (switched off) on the root and returns its logger.
  Logger NewFacility(const std::string& name, const std::string& description) const;
  // Sets a facility's switch (creating it when unknown); sets the flags to 23.
  void SetDebug(const std::string& name, bool on) const;
  bool ShouldDebug(std::string_view name) const;
  // True when this logger's own debug lines are written; check it before
  // building an expensive debug message.
  bool IsDebugging() const { return debugging(); }
  void SetFlags(int flags) const;
  int Flags() const;
  void SetPrefix(std::string prefix) const;
  // Replaces the destination; an empty function restores standard output.
  void SetOutput(std::function<void(std::string_view)> out) const;

  const std::string& Facility() const { return facility_; }

 private:
  friend Logger New();
  using Switch = std::shared_ptr<std::atomic<bool>>;
  Logger(std::shared_ptr<Root> root, std::string facility, Switch on)
      : root_(std::move(root)), facility_(std::move(facility)), on_(std::move(on)) {}

  // Every debug line asks, on every thread: no lock, no look-up.
  bool debugging() const { return !on_ || on_->load(std::memory_order_relaxed); }
  void write(LogLevel level, const std::source_location& loc, std::string msg) const;
  [[noreturn]] void fatal(const std::source_location& loc, std::string msg) const;

  template <typename... A>
  static std::string joinLn(std::string s, const A&... rest) {
    ((s.append(" ").append(fmt::format("{}", rest))), ...);
    s.push_back('\n');
    return s;
  }

  std::shared_ptr<Root> root_;
  std::string facility_;  // empty for the root logger itself
  Switch on_;             // the facility's debug switch; null for the root logger
};

// A new root logger writing to standard output with flags 2; with
// LOGGER_DISCARD set, writing nothing (flags 0) while handlers still run.
Logger New();

// The process-wide root logger; created on first use, never replaced.
const Logger& DefaultLogger();

// The start-up default of the line flags: 23 when TWTRACE is set, else 2.
int DefaultLineFlags();

// Registers a facility on DefaultLogger and switches it from the environment:
// on when TWTRACE contains the name or is "all" ("fs", "walkfs" and "dialer"
// read QMTRACE instead; "sha256" only switches at run time). Unlike SetDebug
// it leaves the line flags alone.
Logger Facility(const std::string& name, const std::string& description);

}  // namespace tw::logger
