/*
 * Builds the runtime options in two layers, first from environment variables and then from the
 * command line, which overrides them. One table ties each option name to the field it sets, and
 * the parser, the usage text and the printed defaults all read that table, so a new option needs a
 * field and a row. Problems come back as a ParseExit holding the complaint, the usage and an exit
 * code; nothing here prints or exits. The process roles are read from the environment alone, so
 * the command line does not change them.
 */
#include "options.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <variant>
#include <vector>

#include "base/quote.h"
#include "logger/logger.h"

namespace tw::tarnwick {

namespace {

using FlagField = bool RuntimeOptions::*;
using TextField = std::string RuntimeOptions::*;
using IntField = int RuntimeOptions::*;

// One row of the option table. The type held in the variant decides how the option is parsed: a
// bool takes a value only after "=", while a string or int may also take the next argument.
struct Option {
  std::string_view name;
  // A pointer to member, so the same row can write to the options being parsed and read from the
  // defaults being printed.
  std::variant<FlagField, TextField, IntField> field;
  std::string_view help;
};

// The 18 options, in the order of the usage text.
const std::vector<Option>& options() {
  // Built once on first use and not changed afterwards, so the pointers that findOption hands out
  // stay valid.
  static const std::vector<Option> opts = [] {
    std::vector<Option> v = {
        {"generate", &RuntimeOptions::generateDir,
         "Generate key and config in specified dir, then exit"},
        {"gui-address", &RuntimeOptions::guiAddress,
         "Override GUI address (e.g. \"http://192.168.1.5:8886\")"},
        {"home", &RuntimeOptions::confDir, "Set configuration directory"},
        {"logflags", &RuntimeOptions::logFlags,
         "Select information in log line prefix (see below)"},
        {"no-browser", &RuntimeOptions::noBrowser, "Do not start browser"},
        {"browser-only", &RuntimeOptions::browserOnly, "Open GUI in browser"},
        {"no-restart", &RuntimeOptions::noRestart,
         "Disable monitor process, managed restarts and log file writing"},
        {"reset-database", &RuntimeOptions::resetDatabase,
         "Reset the database, forcing a full rescan and resync"},
        {"reset-deltas", &RuntimeOptions::resetDeltaIdxs,
         "Reset delta index IDs, forcing a full index exchange"},
        {"upgrade", &RuntimeOptions::doUpgrade, "Perform upgrade"},
        {"upgrade-check", &RuntimeOptions::doUpgradeCheck, "Check for available upgrade"},
        {"version", &RuntimeOptions::showVersion, "Show version"},
        {"paths", &RuntimeOptions::showPaths, "Show configuration paths"},
        {"audit", &RuntimeOptions::auditEnabled, "Write events to audit file"},
        {"verbose", &RuntimeOptions::verbose, "Print verbose log output"},
        {"paused", &RuntimeOptions::paused, "Start with all devices and folders paused"},
        {"unpaused", &RuntimeOptions::unpaused, "Start with all devices and folders unpaused"},
        {"logfile", &RuntimeOptions::logFile, "Log file name (use \"-\" for stdout)"},
    };
    // The rows above are not in order; sorting by name puts "audit" first and "version" last in
    // the usage text.
    std::sort(v.begin(), v.end(), [](const Option& a, const Option& b) { return a.name < b.name; });
    return v;
  }();
  return opts;
}

// Exact match only, with no abbreviations; null tells the parser that the name is unknown.
const Option* findOption(std::string_view name) {
  for (const auto& o : options()) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Accepts just these twelve spellings, so "yes" or "tRUE" fails. On failure *out is left
// untouched.
bool parseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

// A signed integer in decimal, or with a "0x", "0o", "0b" or "0" prefix.
bool parseInt(std::string_view s, int* out) {
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // The prefix selects the base: "0x10" gives 16, "010" gives 8 and "10" gives 10. A lone "0"
  // stays decimal because the size check keeps it from being taken as a prefix.
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16, s.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8, s.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2, s.remove_prefix(2);
        break;
      default:
        base = 8, s.remove_prefix(1);
    }
  }
  // Nothing is left after a bare sign or a bare prefix such as "0x", and that is refused.
  if (s.empty()) return false;
  // Parsed in 64 bits so that a value too big for int, such as 99999999999, is still read and then
  // refused by the range check, and so that -2147483648 can be negated from its positive form.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The end check refuses trailing characters: "2x" stops at the "x", and "08" fails because 8 is
  // not an octal digit.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (neg) v = -v;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  *out = static_cast<int>(v);
  return true;
}

// Returns an empty string for false, empty text and zero, which makes usageText leave out the
// "(default ...)" part.
std::string defaultText(const Option& o, const RuntimeOptions& d) {
  if (auto* f = std::get_if<FlagField>(&o.field)) return d.**f ? "true" : "";
  if (auto* t = std::get_if<TextField>(&o.field)) return (d.**t).empty() ? "" : base::Quote(d.**t);
  int v = d.*std::get<IntField>(o.field);
  return v == 0 ? "" : std::to_string(v);
}

// Takes the defaults and not the half-filled options, so the usage shows the same default values
// however far parsing got.
ParseExit refuse(const std::string& complaint, const RuntimeOptions& defaults) {
  return ParseExit{2, complaint + "\n" + usageText(defaults)};
}

}  // namespace

// A variable set to the empty string counts as unset.
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

RuntimeOptions defaultRuntimeOptions() {
  RuntimeOptions o;
  o.noRestart = envSet("TWNORESTART");
  if (const char* v = std::getenv("TWPROFILER")) o.profiler = v;
  if (const char* v = std::getenv("TWGUIASSETS")) o.assetDir = v;
  o.cpuProfile = envSet("TWCPUPROFILE");
  o.qmRestarting = envSet("QMRESTART");
  o.logFlags = logger::DefaultLineFlags();
  return o;
}

ProcessRoles readProcessRoles() {
  return ProcessRoles{
      .innerProcess = envSet("TWNORESTART") || envSet("QMMONITORED"),
      .noUpgradeFromEnv = envSet("TWNOUPGRADE"),
  };
}

std::expected<RuntimeOptions, ParseExit> parseCommandLineOptions(std::span<const std::string> args,
                                                                 const RuntimeOptions& defaults) {
  // Starts from a copy, so options that are not given keep their defaults and a repeated option
  // ends with its last value.
  RuntimeOptions o = defaults;
  size_t i = 0;
  for (; i < args.size(); i++) {
    std::string_view arg = args[i];
    // A lone "-" and an empty argument are too short to be options, so they stop the loop and are
    // refused below.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      i++;
      break;
    }
    // Strips one or two dashes. A third one stays in the name, so "---home" becomes "-home" and is
    // refused as bad syntax.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(refuse(fmt::format("bad flag syntax: {}", arg), defaults));
    }
    std::string_view value;
    // Splits at the first "=" only, so a value may contain more of them. "-logfile=" has a value,
    // the empty string.
    const size_t eq = name.find('=');
    const bool hasValue = eq != std::string_view::npos;
    if (hasValue) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Option* opt = findOption(name);
    if (opt == nullptr) {
      // Help is not in the table, so it is recognised only after the lookup fails. It exits with 0
      // and has no complaint before the usage.
      if (name == "h" || name == "help") return std::unexpected(ParseExit{0, usageText(defaults)});
      return std::unexpected(
          refuse(fmt::format("flag provided but not defined: -{}", name), defaults));
    }
    // A flag does not look at the next argument: in "-paused false" the flag becomes true and
    // "false" is then refused as unexpected.
    if (auto* f = std::get_if<FlagField>(&opt->field)) {
      bool b = true;
      if (hasValue && !parseBool(value, &b)) {
        return std::unexpected(refuse(
            fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value), name),
            defaults));
      }
      o.** f = b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 == args.size()) {
        return std::unexpected(refuse(fmt::format("flag needs an argument: -{}", name), defaults));
      }
      // Takes the next argument whatever it looks like, so "-home -paths" sets the directory to
      // "-paths". Advancing i keeps the loop from reading it again as an option.
      value = args[++i];
    }
    if (auto* t = std::get_if<TextField>(&opt->field)) {
      o.** t = std::string(value);
    } else if (!parseInt(value, &(o.*std::get<IntField>(opt->field)))) {
      return std::unexpected(refuse(
          fmt::format("invalid value {} for flag -{}: parse error", base::Quote(value), name),
          defaults));
    }
  }
  // Parsing stopped before the end, so the argument at i is named and those after it are not
  // examined.
  if (i < args.size()) {
    return std::unexpected(
        ParseExit{2, fmt::format("unexpected argument: {}\n{}", args[i], usageText(defaults))});
  }
  return o;
}

std::string usageText(const RuntimeOptions& defaults) {
  std::string s = "Usage:\n  tarnwick [options]\n\nOptions:\n";
  // Passing the defaults in lets the text reflect the environment: a logFlags of 2 prints
  // "(default 2)".
  for (const auto& o : options()) {
    s += fmt::format("  -{}", o.name);
    if (std::holds_alternative<TextField>(o.field)) s += " string";
    if (std::holds_alternative<IntField>(o.field)) s += " int";
    s += fmt::format("\n    \t{}", o.help);
    if (auto d = defaultText(o, defaults); !d.empty()) s += fmt::format(" (default {})", d);
    s += "\n";
  }
  s += R"(
The -logflags value is a sum of the following:

   1  Date
   2  Time
   4  Microsecond time
   8  Long filename
  16  Short filename
  32  Time in UTC instead of local time

I.e. to prefix each log line with date and time, set -logflags=3 (1 + 2 from
above). The value 0 is used to disable all of the above. The default is to
show time only (2), or date, time, microseconds and short filename (23) when
TWTRACE is set.
)";
  return s;
}

}  // namespace tw::tarnwick
