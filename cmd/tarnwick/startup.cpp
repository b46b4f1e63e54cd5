/*
 * Start-up steps that check or adjust the configuration, bring the database in line with it and
 * with the running version, and start the audit log. They are separate functions sharing no state
 * of their own; each works on the objects its caller passes in.
 */
#include "startup.h"

#include <fmt/core.h>

#include <charconv>
#include <limits>
#include <map>

#include "base/format.h"
#include "db/namespaced.h"
#include "db/set.h"
#include "logging.h"

namespace tw::tarnwick {

namespace {

// The namespace of miscellaneous values and its key of the last version run.
constexpr char kVersionInfoPrefix[] = {static_cast<char>(db::KeyKindVersionInfo)};
constexpr std::string_view kPrevVersionKey = "prevVersion";

constexpr base::Duration kDevelopmentDeadlockTimeout = base::Minutes(20);

}  // namespace

// Devices are entered one by one under their short ID; the first that finds its short ID taken
// ends the check, and the error names both.
base::Error checkShortIDs(const config::Wrapper& cfg) {
  std::map<protocol::ShortID, protocol::DeviceID> seen;
  // Held for the loop: a commit meanwhile replaces the wrapper's map.
  const auto devices = cfg.Devices();
  for (const auto& [id, device] : *devices) {
    auto [it, added] = seen.emplace(id.Short(), id);
    if (!added) return base::NewError(fmt::format("{} in conflict with {}", id, it->second));
  }
  return {};
}

// Edits a copy and commits it once, so devices and folders change together. The flag overwrites
// each one's own: resuming also resumes those paused singly.
base::Error setPauseState(config::Wrapper& cfg, bool paused) {
  config::Configuration raw = cfg.RawCopy();
  if (raw.Devices) {
    for (auto& d : *raw.Devices) d.Paused = paused;
  }
  if (raw.Folders) {
    for (auto& f : *raw.Folders) f.Paused = paused;
  }
  return cfg.Replace(std::move(raw)).err;
}

// An unset or empty value leaves the choice to the build: 20 minutes for development and beta
// builds, none for a release. A value that can't be used gives none in any build.
std::optional<base::Duration> deadlockTimeout(std::optional<std::string_view> env,
                                              const BuildMetadata& build) {
  if (!env || env->empty()) {
    if (!build.IsRelease || build.IsBeta) return kDevelopmentDeadlockTimeout;
    return std::nullopt;
  }
  std::string_view v = *env;
  // from_chars takes no plus sign, so "+60" is cut to "60" first.
  if (v.starts_with('+')) v.remove_prefix(1);
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // The whole text must be digits: "90s" stops at the "s" and is refused.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  // Beyond what a duration holds is no readable number either.
  if (secs <= 0 || secs > std::numeric_limits<int64_t>::max() / base::Seconds(1).Nanoseconds()) {
    return std::nullopt;
  }
  return base::Seconds(secs);
}

std::string_view versionWithoutPrerelease(std::string_view version) {
  // "v1.4.0-rc.1" gives "v1.4.0"; without a hyphen find returns npos and the whole text stays. The
  // result points into the argument.
  return version.substr(0, version.find('-'));
}

void databaseHousekeeping(db::Instance& db, const config::Wrapper& cfg, bool resetDeltas,
                          std::string_view version) {
  const auto& l = mainLogger();
  if (resetDeltas) {
    l.Infoln("Reinitializing delta index IDs");
    db.DropLocalDeltaIndexIDs();
    db.DropRemoteDeltaIndexIDs();
  }

  auto folders = cfg.Folders();
  for (const auto& folder : db.ListFolders()) {
    // Folders are matched by ID; data of any the configuration no longer lists is dropped.
    if (folders->contains(folder)) continue;
    l.Infof("Cleaning data for dropped folder {}", db.logFolder(folder));
    db::DropFolder(db, folder);
  }

  auto misc = db::NewNamespacedKV(db, std::string_view(kVersionInfoPrefix, 1));
  const std::string prev = misc.String(kPrevVersionKey).value_or("");
  // Moving from v1.4.0-rc.1 to v1.4.0-rc.2 counts as no change, and the stored version then stays
  // at rc.1. A first run has no stored version, so it goes through here without the upgrade
  // message.
  if (versionWithoutPrerelease(prev) != versionWithoutPrerelease(version)) {
    if (!prev.empty()) l.Infoln("Detected upgrade from", prev, "to", version);
    db.DropLocalDeltaIndexIDs();
    // Stored after the drop, so a run that ends between the two repeats the drop next time.
    misc.PutString(kPrevVersionKey, version);
  }

  db.UpdateSchema();
}

// On success the caller owns the open file through the file parameter; on failure that parameter
// is left as it was.
base::Result<std::shared_ptr<auditService>> startAuditing(base::Supervisor& root,
                                                          const std::string& path,
                                                          std::unique_ptr<fileWriter>& file) {
  auto f = createAuditFile(path);
  if (!f) return base::Fail(base::Wrap(f.error(), "Audit"));
  file = std::move(*f);
  auto svc = std::make_shared<auditService>(*file);
  root.Add(svc);
  svc->WaitForStart();
  mainLogger().Infoln("Audit log in", path);
  return svc;
}

}  // namespace tw::tarnwick
