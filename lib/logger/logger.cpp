#include "logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/clock.h"
#include "base/quote.h"

namespace tw::logger {

namespace {

constexpr std::string_view kMarkers[] = {"DEBUG: ", "VERBOSE: ", "INFO: ", "WARNING: ", "FATAL: "};

std::string getenvStr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void writeStdout(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n <= 0) return;  // write errors are ignored
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isControlByte(unsigned char b) { return (b < 0x20 && b != '\t' && b != '\n') || b == 0x7f; }

// The text with every control character but tab and line feed written as
// an escape: folder and device names and file names reach log lines, and
// must not drive the terminal the log is read on. Code points U+0080 to
// U+009F, and bytes of that range outside a valid UTF-8 sequence, are
// controls to terminals as well. Line feeds stay: messages span lines.
std::string escapeControls(std::string msg) {
  if (std::none_of(msg.begin(), msg.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return isControlByte(b) || b >= 0x80;
      })) {
    return msg;
  }
  std::string out;
  out.reserve(msg.size() + 8);
  std::string_view s = msg;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s.front());
    if (b < 0x80) {
      s.remove_prefix(1);
      if (!isControlByte(b)) {
        out.push_back(static_cast<char>(b));
        continue;
      }
      switch (b) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += fmt::format("\\x{:02x}", b);
      }
      continue;
    }
    auto [r, n] = base::DecodeRune(s);
    if (r == 0xFFFD && n == 1) {  // not valid UTF-8 (a real U+FFFD takes 3 bytes)
      if (b < 0xA0) {
        out += fmt::format("\\x{:02x}", b);
      } else {
        out.push_back(static_cast<char>(b));
      }
    } else if (r < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      out.append(s.substr(0, static_cast<size_t>(n)));
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

// The line writer has its own lock for prefix, flags and output, as writes
// from a handler-free path (SetFlags during a line) must not tear a line.
struct Logger::Root {
  std::mutex mu;  // guards the tables; held while a line is written and its handlers run
  std::vector<MessageHandler> handlers[5];
  std::map<std::string, std::string> facilities;
  // A facility's switch, shared with every Logger of that facility.
  std::map<std::string, Switch, std::less<>> debug;
  // Under mu.
  const Switch& switchOf(const std::string& name) {
    auto& on = debug[name];
    if (!on) on = std::make_shared<std::atomic<bool>>(false);
    return on;
  }

  std::mutex writerMu;  // guards the line writer's fields below
  std::string prefix;
  int flags = kDefaultFlags;
  std::function<void(std::string_view)> out = writeStdout;

  std::string format(LogLevel level, const std::source_location& loc, std::string_view msg) {
    std::lock_guard lk(writerMu);
    std::string line = prefix;
    if (flags & (kFlagDate | kFlagTime | kFlagMicroseconds)) {
      base::Time now = base::RealClock().Now();
      if (flags & kFlagUTC) now = now.UTC();
      if (flags & kFlagDate) line += now.Format("2006/01/02 ");
      if (flags & (kFlagTime | kFlagMicroseconds)) {
        line += now.Format((flags & kFlagMicroseconds) ? "15:04:05.000000" : "15:04:05");
        line.push_back(' ');
      }
    }
    if (flags & (kFlagShortFile | kFlagLongFile)) {
      std::string_view file = loc.file_name();
      if (flags & kFlagShortFile) {
        if (auto slash = file.rfind('/'); slash != std::string_view::npos)
          file.remove_prefix(slash + 1);
      }
      line.append(file).append(":").append(std::to_string(loc.line())).append(": ");
    }
    line.append(kMarkers[static_cast<int>(level)]).append(msg);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    return line;
  }
};

Logger New() {
  auto root = std::make_shared<Logger::Root>();
  if (!getenvStr("LOGGER_DISCARD").empty()) {
    root->flags = 0;
    root->out = [](std::string_view) {};
  }
  return Logger(root, "", nullptr);
}

const Logger& DefaultLogger() {
  static const Logger* l = new Logger(New());  // never destroyed: logging may run during exit
  return *l;
}

void Logger::AddHandler(LogLevel level, MessageHandler h) const {
  int i = static_cast<int>(level);
  if (i < 0 || i > 4) base::Bug("logger: handler level out of range");
  std::lock_guard lk(root_->mu);
  root_->handlers[i].push_back(std::move(h));
}

void Logger::write(LogLevel level, const std::source_location& loc, std::string msg) const {
  msg = escapeControls(std::move(msg));
  std::lock_guard lk(root_->mu);
  std::string line = root_->format(level, loc, msg);
  std::function<void(std::string_view)> out;
  {
    std::lock_guard wl(root_->writerMu);
    out = root_->out;
  }
  out(line);
  std::string trimmed(trimSpace(msg));
  for (int l = 0; l <= static_cast<int>(level); l++) {
    for (auto& h : root_->handlers[l]) h(level, trimmed);
  }
}

void Logger::fatal(const std::source_location& loc, std::string msg) const {
  write(LogLevel::kFatal, loc, std::move(msg));
  std::_Exit(1);
}

std::map<std::string, std::string> Logger::Facilities() const {
  std::lock_guard lk(root_->mu);
  return root_->facilities;
}

std::vector<std::string> Logger::FacilityDebugging() const {
  std::lock_guard lk(root_->mu);
  std::vector<std::string> on;
  for (auto& [name, enabled] : root_->debug) {
    if (enabled->load(std::memory_order_relaxed)) on.push_back(name);
  }
  return on;
}

Logger Logger::NewFacility(const std::string& name, const std::string& description) const {
  std::lock_guard lk(root_->mu);
  if (!description.empty()) root_->facilities[name] = description;
  const Switch& on = root_->switchOf(name);
  on->store(false, std::memory_order_relaxed);
  return Logger(root_, name, on);
}

void Logger::SetDebug(const std::string& name, bool on) const {
  {
    std::lock_guard lk(root_->mu);
    root_->switchOf(name)->store(on, std::memory_order_relaxed);
  }
  SetFlags(kDebugFlags);
}

bool Logger::ShouldDebug(std::string_view name) const {
  std::lock_guard lk(root_->mu);
  auto it = root_->debug.find(name);
  return it != root_->debug.end() && it->second->load(std::memory_order_relaxed);
}

void Logger::SetFlags(int flags) const {
  std::lock_guard lk(root_->writerMu);
  root_->flags = flags;
}

int Logger::Flags() const {
  std::lock_guard lk(root_->writerMu);
  return root_->flags;
}

void Logger::SetPrefix(std::string prefix) const {
  std::lock_guard lk(root_->writerMu);
  root_->prefix = std::move(prefix);
}

void Logger::SetOutput(std::function<void(std::string_view)> out) const {
  // Under the write lock too: a line being written still uses the old
  // output, whose owner may end it once this returns.
  std::lock_guard lk(root_->mu);
  std::lock_guard wl(root_->writerMu);
  root_->out = out ? std::move(out) : writeStdout;
}

namespace {

bool traceNames(const std::string& value, const std::string& name) {
  return value == "all" || (!name.empty() && value.find(name) != std::string::npos);
}

}  // namespace

int DefaultLineFlags() { return getenvStr("TWTRACE").empty() ? kDefaultFlags : kDebugFlags; }

Logger Facility(const std::string& name, const std::string& description) {
  const Logger& root = DefaultLogger();
  Logger l = root.NewFacility(name, description);
  bool on = false;
  if (name == "fs" || name == "walkfs" || name == "dialer") {
    // "walkfs" contains "fs", so it switches on both.
    on = traceNames(getenvStr("QMTRACE"), name);
    if (!on) return l;  // never switched off at start
  } else if (name == "sha256") {
    return l;  // switched at run time only
  } else {
    on = traceNames(getenvStr("TWTRACE"), name);
  }
  // Set the switch without touching the flags: start-up sets them afterwards.
  int flags = root.Flags();
  root.SetDebug(name, on);
  root.SetFlags(flags);
  return l;
}

}  // namespace tw::logger
