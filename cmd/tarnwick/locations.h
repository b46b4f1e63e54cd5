// Where the program keeps its files outside the shared folders: two base
// directories ("config" and "home") and a table of named locations, each a
// path template over them. Built once at start from the environment and the
// -home option, then read by start-up, the monitor and the REST API. Also
// the configuration directory's creation, the -paths listing and the removal
// of old files at start. A Locations value is read-only once expanded and
// then safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "fs/filesystem.h"
#include "options.h"

namespace tw::tarnwick {

enum class locationEnum {
  config,
  certFile,
  keyFile,
  httpsCertFile,
  httpsKeyFile,
  database,
  logFile,
  csrfTokens,
  panicLog,
  auditLog,
  GUIAssets,
  defFolder,
  discoveryFile,
};
inline constexpr size_t kLocationCount = 13;

inline constexpr std::string_view kConfigBaseDir = "config";
inline constexpr std::string_view kHomeBaseDir = "home";

class Locations {
 public:
  // The base directories from the environment: "config" is XDG_CONFIG_HOME's
  // "tarnwick" when that is set, else "~/.config/tarnwick"; "home" is "~".
  // Fails with "no home directory found - set $HOME (or the platform
  // equivalent)" when either needs HOME and it is empty or unset.
  static base::Result<Locations> FromEnvironment();

  void SetBaseDir(std::string_view name, std::string path);
  // The base directory, or "" for an unknown name.
  std::string BaseDir(std::string_view name) const;

  // Replaces the base directories' "${name}" in every template and expands
  // a leading "~"; the first error is returned, and the later entries stay
  // templates.
  base::Error expandLocations();

  // The path of a location: expanded once expandLocations succeeded.
  const std::string& Get(locationEnum loc) const { return paths_[static_cast<size_t>(loc)]; }
  // The path with every "${timestamp}" replaced by the local time of now as
  // YYYYMMDD-hhmmss.
  std::string timestampedLoc(locationEnum loc, const base::Time& now) const;

 private:
  Locations();

  std::map<std::string, std::string, std::less<>> baseDirs_;
  std::array<std::string, kLocationCount> paths_;
};

// Creates dir and its missing parents with mode; an existing directory whose
// permission bits differ gets mode (a failure there is only a warning).
base::Error ensureDir(const std::string& dir, fs::FileMode mode);

// The -paths listing: each heading, a line break, a tab, the path and two
// line breaks. The log file and GUI override directory come from opts.
std::string showPaths(const RuntimeOptions& opts, const Locations& locs);

// Removes the old files of the configuration directory that fs is rooted
// at: those whose names match a pattern and whose own modification time is
// older than the pattern's age at now. Every failure is logged as an info
// line "Cleaning:" and skips that pattern or file; nothing stops it.
void cleanConfigDirectory(fs::Filesystem& fs, const base::Time& now);
// The same over the configuration base directory, at the current time.
void cleanConfigDirectory(const Locations& locs);

}  // namespace tw::tarnwick
