/*
 * Turns a fixed table of path templates into file paths and tends the configuration directory. A
 * Locations starts with the raw templates; FromEnvironment adds the base directories, SetBaseDir
 * may override one, and expandLocations then rewrites the table in place, so an override has to
 * come before it. The time placeholder stays in the table until timestampedLoc fills it in a copy.
 * Cleaning works from a separate table of globs and ages.
 */
#include "locations.h"

#include <fmt/core.h>

#include <cstdlib>
#include <utility>

#include "base/clock.h"
#include "base/duration.h"
#include "base/format.h"
#include "fs/util.h"
#include "logging.h"

namespace tw::tarnwick {

namespace {

// Indexed by locationEnum, so the rows must keep the enum's order. With a row left out this would
// still compile, and the last location would be empty.
constexpr std::array<std::string_view, kLocationCount> kTemplates = {
    "${config}/setting.dat",             // config
    "${config}/cert.pem",                // certFile
    "${config}/key.pem",                 // keyFile
    "${config}/https-cert.pem",          // httpsCertFile
    "${config}/https-key.pem",           // httpsKeyFile
    "${config}/index-v0.14.0.db",        // database
    "${config}/tarnwick.log",            // logFile
    "${config}/csrftokens.txt",          // csrfTokens
    "${config}/panic-${timestamp}.log",  // panicLog
    "${config}/audit-${timestamp}.log",  // auditLog
    "${config}/gui",                     // GUIAssets
    "${home}/Sync",                      // defFolder
    "${config}/discovery",               // discoveryFile
};

// The search resumes after the inserted text, so a replacement that itself contains from is not
// replaced again. from must not be empty, since that matches at every position and the loop would
// not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) {
    s.replace(i, from.size(), to);
  }
}

struct cleanPattern {
  std::string_view glob;
  base::Duration maxAge;
};

// The globs pass over the names in use: setting.dat.v* needs the suffix, and index-v0.14.0.db fits
// none of the index rows.
const cleanPattern kCleanPatterns[] = {
    {"panic-*.log", base::Hours(7 * 24)},
    {"audit-*.log", base::Hours(7 * 24)},
    {"index", base::Hours(14 * 24)},
    {"index-v0.11.0.db", base::Hours(14 * 24)},
    {"index-v0.13.0.db", base::Hours(14 * 24)},
    {"index*.converted", base::Hours(14 * 24)},
    {"setting.dat.v*", base::Hours(30 * 24)},
    {"*.idx.gz", base::Hours(30 * 24)},
    {"backup-of-v0.8", base::Hours(30 * 24)},
    {"tmp-index-sorter.*", base::Minutes(1)},
};

}  // namespace

Locations::Locations() {
  for (size_t i = 0; i < kLocationCount; i++) paths_[i] = std::string(kTemplates[i]);
}

base::Result<Locations> Locations::FromEnvironment() {
  Locations l;
  std::string config;
  // A variable that is set but empty counts as unset.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    config = fs::cleanPath(std::string(xdg) + "/tarnwick");
  } else {
    auto dir = fs::ExpandTilde("~/.config/tarnwick");
    if (!dir) return base::Fail(dir.error());
    config = fs::cleanPath(*dir);
  }
  auto home = fs::ExpandTilde("~");
  if (!home) return base::Fail(home.error());
  l.SetBaseDir(kConfigBaseDir, std::move(config));
  l.SetBaseDir(kHomeBaseDir, fs::cleanPath(*home));
  return l;
}

void Locations::SetBaseDir(std::string_view name, std::string path) {
  baseDirs_.insert_or_assign(std::string(name), std::move(path));
}

std::string Locations::BaseDir(std::string_view name) const {
  auto it = baseDirs_.find(name);
  return it == baseDirs_.end() ? std::string() : it->second;
}

// Base directories go in before the tilde is expanded, because one may begin with it:
// ${config}/gui with ~/conf becomes ~/conf/gui, then /home/u/conf/gui. An entry is overwritten
// only once its expansion succeeded.
base::Error Locations::expandLocations() {
  for (auto& p : paths_) {
    std::string s = p;
    for (const auto& [name, dir] : baseDirs_) replaceAll(s, "${" + name + "}", dir);
    auto expanded = fs::ExpandTilde(s);
    if (!expanded) return expanded.error();
    p = fs::cleanPath(*expanded);
  }
  return {};
}

std::string Locations::timestampedLoc(locationEnum loc, const base::Time& now) const {
  std::string s = Get(loc);
  replaceAll(s, "${timestamp}", now.Local().Format("20060102-150405"));
  return s;
}

// The filesystem is rooted at dir, so "." below is the directory itself.
base::Error ensureDir(const std::string& dir, fs::FileMode mode) {
  auto fsys = fs::NewFilesystem(fs::FilesystemTypeBasic, dir);
  if (auto err = fsys->MkdirAll(".", mode)) return err;
  // A stat that fails right after the directory was made is left to the
  // next user of the directory to report.
  auto info = fsys->Stat(".");
  // Only the permission bits are compared, and a mode that is too narrow is changed as well as one
  // that is too wide.
  if (info && ((*info)->Mode() & fs::ModePerm) != mode) {
    if (auto err = fsys->Chmod(".", mode)) mainLogger().Warnln(err);
  }
  return {};
}

std::string showPaths(const RuntimeOptions& opts, const Locations& locs) {
  using enum locationEnum;
  std::string s;
  s += fmt::format("Configuration file:\n\t{}\n\n", locs.Get(config));
  s += fmt::format("Database directory:\n\t{}\n\n", locs.Get(database));
  s += fmt::format("Device private key & certificate files:\n\t{}\n\t{}\n\n", locs.Get(keyFile),
                   locs.Get(certFile));
  s += fmt::format("HTTPS private key & certificate files:\n\t{}\n\t{}\n\n", locs.Get(httpsKeyFile),
                   locs.Get(httpsCertFile));
  s += fmt::format("Log file:\n\t{}\n\n", opts.logFile);
  s += fmt::format("GUI override directory:\n\t{}\n\n", opts.assetDir);
  s += fmt::format("Default sync folder directory:\n\t{}\n\n", locs.Get(defFolder));
  return s;
}

void cleanConfigDirectory(fs::Filesystem& fsys, const base::Time& now) {
  const auto& l = mainLogger();
  for (const auto& pat : kCleanPatterns) {
    auto found = fsys.Glob(pat.glob);
    if (found.err) {
      l.Infoln("Cleaning:", found.err);
      continue;
    }
    for (const auto& name : found.matches) {
      // Lstat gives a link's own age, not that of its target.
      auto info = fsys.Lstat(name);
      if (!info) {
        l.Infoln("Cleaning:", info.error());
        continue;
      }
      // A file exactly at the limit stays. With a limit of 168 hours, one 6 days old is kept and
      // one 8 days old goes.
      if (now.Sub((*info)->ModTime()) <= pat.maxAge) continue;
      // A match may be a directory, such as an old index, and then goes with its contents.
      if (auto err = fsys.RemoveAll(name)) {
        l.Infoln("Cleaning:", err);
      } else {
        l.Infoln("Cleaned away old file", fs::baseName(name));
      }
    }
  }
}

void cleanConfigDirectory(const Locations& locs) {
  auto fsys = fs::NewFilesystem(fs::FilesystemTypeBasic, locs.BaseDir(kConfigBaseDir));
  cleanConfigDirectory(*fsys, base::RealClock().Now());
}

}  // namespace tw::tarnwick
