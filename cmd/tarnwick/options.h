// The runtime options: the command line over defaults taken from the
// environment, filled once at start and then passed by value to the role
// the process takes. Parsing writes nothing and ends nothing itself: the
// caller prints what the parser says and exits. Any thread.
#pragma once

#include <expected>
#include <span>
#include <string>

namespace tw::tarnwick {

struct RuntimeOptions {
  std::string confDir;  // -home
  bool resetDatabase = false;
  bool resetDeltaIdxs = false;
  bool showVersion = false;
  bool showPaths = false;
  bool doUpgrade = false;
  bool doUpgradeCheck = false;
  bool noBrowser = false;
  bool browserOnly = false;
  std::string logFile = "-";
  bool auditEnabled = false;
  bool verbose = false;
  bool paused = false;
  bool unpaused = false;
  std::string guiAddress;
  std::string generateDir;
  bool noRestart = false;
  std::string profiler;  // TWPROFILER
  std::string assetDir;  // TWGUIASSETS
  bool cpuProfile = false;
  bool qmRestarting = false;
  int logFlags = 2;
};

// The options before the command line: the environment's values, every
// option at its zero value otherwise.
RuntimeOptions defaultRuntimeOptions();

// How the option parser ends the process instead: the text for standard
// error (the parser's complaint, then the usage) and the exit code (2; 0
// when the usage was asked for with -h or -help).
struct ParseExit {
  int code = 2;
  std::string stderrText;
};

// Parses the arguments after the program name over defaults. Options take
// one or two dashes; a text or integer option takes the next argument or a
// value joined by "="; a flag takes no value or "=true"/"=false". Parsing
// stops at the first argument that is not an option, or after "--"; any
// argument left over is refused.
std::expected<RuntimeOptions, ParseExit> parseCommandLineOptions(std::span<const std::string> args,
                                                                 const RuntimeOptions& defaults);

// The usage text with the 18 options, their help texts and the defaults.
std::string usageText(const RuntimeOptions& defaults);

// What kind of process this is, from the environment at start.
struct ProcessRoles {
  // TWNORESTART or QMMONITORED set: the synchronising process itself.
  bool innerProcess = false;
  // TWNOUPGRADE set: no automatic upgrades.
  bool noUpgradeFromEnv = false;
};
ProcessRoles readProcessRoles();

// True when the environment variable is set to a non-empty value.
bool envSet(const char* name);

}  // namespace tw::tarnwick
