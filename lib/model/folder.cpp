// The folder lifecycle: adding, starting, tearing down, restarting,
// updating, removing and resetting folders.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/format.h"
#include "base/quote.h"
#include "fs/filesystem.h"
#include "model/debug.h"
#include "model/model.h"
#include "model/tempname.h"
#include "versioner/versioner.h"

namespace tw::model {

// Keeps the model's folder maps, database records and supervised services in step as folders come,
// change and go. Operations that touch the maps take fmut_ first and then, except in AddFolder,
// pmut_; the helpers ending in Locked expect the caller to hold them. A folder has to be added
// before it is started, because addFolderLocked fills the maps that startFolderLocked reads. A
// restart runs teardown, add and start under one hold of both locks, so nobody holding them sees
// the folder half replaced. An update edits the maps in place and leaves the runner alone.
void appendFolderIfMissing(std::vector<std::string>& list, const std::string& folder) {
  if (std::find(list.begin(), list.end(), folder) == list.end()) list.push_back(folder);
}

namespace {

constexpr std::string_view kMarkerDir = ".tarnwick";
constexpr std::string_view kArchiveDir = ".tarnwick/Archive";
constexpr std::string_view kProtectedFilesDoc =
    "https://docs.tarnwick.net/users/protected-files.html";

// Removes the first entry equal to the folder; the others keep their order.
void stringSliceWithout(std::vector<std::string>& list, const std::string& folder) {
  if (auto it = std::find(list.begin(), list.end(), folder); it != list.end()) list.erase(it);
}

// Deletes the pull temporary files in the folder's ".tarnwick", and the
// directory itself when that leaves it empty. Archived versions, the ignore
// file and anything else a user keeps there stay. Errors are ignored: the
// folder is leaving the configuration either way.
void removeTemporaries(fs::Filesystem& fs) {
  auto names = fs.DirNames(kMarkerDir);
  if (!names) return;
  // Counts the entries that will remain. With three names, two of them temporary and both removed,
  // left ends at 1 and the directory stays; a failed removal also keeps the count up. A directory
  // that was empty from the start gives 0 and is removed.
  size_t left = names->size();
  for (const auto& name : *names) {
    std::string path = std::string(kMarkerDir) + "/" + name;
    if (IsTempName(path) && !fs.Remove(path)) left--;
  }
  if (left == 0) (void)fs.Remove(kMarkerDir);
}

}  // namespace

// ---- Public operations ----

void Model::AddFolder(const config::FolderConfiguration& cfg) {
  if (cfg.ID.empty()) base::Bug("cannot add empty folder id");
  if (cfg.Path.empty()) {
    warnNoPath(cfg);
    return;
  }
  writeLock g(fmut_);
  addFolderLocked(cfg);
}

// Expects AddFolder to have run. The configuration is copied out under the locks so that the log
// line can be written after they are released.
void Model::StartFolder(const std::string& folder) {
  config::FolderConfiguration cfg;
  {
    writeLock f(fmut_);
    writeLock p(pmut_);
    // Tells a folder refused for its empty path, which returns quietly, from one that was never
    // added; the latter goes on to startFolderLocked and is reported there as a bug.
    if (!folderCfgs_.contains(folder)) {
      // AddFolder refused it and said so.
      if (auto [fc, ok] = cfg_.Folder(folder); ok && fc.Path.empty()) return;
    }
    if (!startFolderLocked(folder)) return;
    cfg = folderCfgs_.at(folder);
  }
  l().Infof("Ready to synchronize {} ({})", cfg.Description(), config::String(cfg.Type));
}

void Model::RemoveFolder(const config::FolderConfiguration& cfg) {
  {
    writeLock f(fmut_);
    writeLock p(pmut_);
    if (auto fs = cfg.Filesystem()) removeTemporaries(*fs);
    // Teardown and database drop share one hold of the locks, so no add or start of the same ID
    // can slip in between and lose its fresh records.
    tearDownFolderLocked(cfg.ID);
    db::DropFolder(db_, cfg.ID);
  }
  // Runs after the locks are released; the lambda holds its own copy of the configuration.
  trackerCall([cfg](modelview::TrackerService& t) { t.RemoveTrackerFolder(cfg); });
}

// A paused folder, or one without a path, is torn down and not added again, so the maps no longer
// hold it afterwards.
void Model::RestartFolder(const config::FolderConfiguration& cfg) {
  if (cfg.ID.empty()) base::Bug("cannot add empty folder id");
  std::string line;
  {
    writeLock f(fmut_);
    writeLock p(pmut_);
    tearDownFolderLocked(cfg.ID);
    if (cfg.Paused) {
      line = "Paused folder " + cfg.Description();
    } else if (!cfg.Path.empty()) {
      addFolderLocked(cfg);
      // On no result line stays empty and nothing more is logged below, since startFolderLocked
      // has already given the reason.
      if (auto type = startFolderLocked(cfg.ID)) {
        line = fmt::format("Restarted folder {} ({})", cfg.Description(), config::String(*type));
      }
    }
  }
  if (cfg.Path.empty() && !cfg.Paused) {
    warnNoPath(cfg);
  } else if (!line.empty()) {
    l().Infoln(line);
  }
}

void Model::updateFolder(const config::FolderConfiguration& cfg) {
  if (cfg.ID.empty()) base::Bug("cannot add empty folder id");
  if (cfg.Path.empty()) {
    warnNoPath(cfg);
    return;
  }
  writeLock f(fmut_);
  writeLock p(pmut_);
  updateFolderLocked(cfg);
}

// Drops the database records only: the maps, the runner and the device connections stay as they
// are.
void Model::ResetFolder(const std::string& folder) {
  l().Infof("Cleaning data for folder {}", base::Quote(folderLogName(folder)));
  db::DropFolder(db_, folder);
}

void Model::warnNoPath(const config::FolderConfiguration& cfg) {
  l().Warnf("Folder {} has no path; it is not started", cfg.Description());
}

// ---- Under the locks ----

std::shared_ptr<ignore::Matcher> Model::loadIgnores(const config::FolderConfiguration& cfg) {
  auto m = ignore::New(cfg.Filesystem(), {ignore::WithCache(cacheIgnoredFiles_)}, clock_);
  // A missing ignore file is normal and stays silent. Other failures are logged, and the matcher
  // is still returned, so the folder carries on with it.
  if (auto err = m->Load(config::kIgnoreListFile); err && !fs::IsNotExist(err)) {
    l().Warnln("Loading ignores:", err);
  }
  return m;
}

void Model::addFolderLocked(const config::FolderConfiguration& cfg) {
  const std::string& id = cfg.ID;
  folderCfgs_[id] = cfg;
  auto fs = cfg.Filesystem();
  folderFiles_[id] = std::shared_ptr<db::FileSet>(db::NewFileSet(id, fs, db_));
  for (const auto& device : cfg.DeviceIDs()) {
    folderDevices_[id].insert(device);
    appendFolderIfMissing(deviceFolders_[device], id);
  }
  auto& ignores = folderIgnores_[id];
  if (ignores) ignores->Stop();  // a folder added twice keeps one cache cleaner
  ignores = loadIgnores(cfg);

  auto key = foldersecret::FromString(id);
  // An ID that does not parse as a secret belongs to an ordinary folder, which is complete at this
  // point; the rest is for secret folders.
  if (!key) return;
  std::string hash = (*key)->Hash();
  {
    // smut_ is taken while the caller holds fmut_, so code needing both must keep that order. Both
    // maps change under one hold, keeping hash and secret in agreement.
    writeLock s(smut_);
    hashsFolder_[hash] = id;
    folderSecrets_[id] = *key;
  }
  l().Debugf("Add read key folder mapped {} -> {}", hash, folderLogName(id));
  trackerCall([cfg](modelview::TrackerService& t) { t.AddTrackerFolder(cfg); });
}

// Returns the folder's type once its runner is supervised, or nothing when the versioner cannot be
// made; the folder then stays in the maps without a runner.
std::optional<config::FolderType> Model::startFolderLocked(const std::string& folder) {
  // An error is the expected outcome: the folder is known but has no runner yet. No error means
  // that one is already running, which would leave two runners on the same files.
  auto err = checkFolderRunningLocked(folder);
  if (base::Is(err, errFolderMissing) || (err && !folderCfgs_.contains(folder))) {
    base::Bug("cannot start nonexistent folder " + folderLogName(folder));
  }
  if (!err) base::Bug("cannot start already running folder " + folderLogName(folder));

  const config::FolderConfiguration cfg = folderCfgs_.at(folder);
  auto factory = factories_.find(cfg.Type);
  if (factory == factories_.end()) {
    base::Bug(fmt::format("unknown folder type 0x{:x}", static_cast<int32_t>(cfg.Type)));
  }

  // Devices taken out of the folder while the program was stopped leave
  // their records behind; drop them.
  auto set = folderFiles_.at(folder);
  auto devices = cfg.DeviceIDs();
  for (const auto& device : set->ListDevices()) {
    if (std::find(devices.begin(), devices.end(), device) != devices.end()) continue;
    l().Debugln("dropping", folderLogName(folder), "state for", device.String());
    set->Drop(device);
  }

  // Peers reconnect and exchange cluster configurations afresh.
  for (const auto& device : devices) closeLocked(device);

  // Only a folder that has indexed nothing yet gets its root and marker;
  // for any other a missing one is for the health check to report.
  if (set->Sequence(protocol::LocalDeviceID) == 0) {
    (void)cfg.CreateRoot();
    if (auto merr = cfg.CreateMarker()) l().Warnln("Creating folder marker:", merr);
  }

  auto ver = cfg.Versioner();
  if (!ver) {
    // Without its versioner the folder would replace files unversioned.
    l().Warnf("Not starting folder {}: {}", cfg.Description(), ver.error());
    return std::nullopt;
  }
  // Some versioners are services themselves. Their token is kept beside the runner's, so that
  // teardown takes both off the supervisor.
  if (auto svc = std::dynamic_pointer_cast<base::Service>(*ver)) {
    folderRunnerTokens_[folder].push_back(supervisor_->Add(svc));
  }

  auto mtimefs = set->MtimeFS();
  for (auto name : {kMarkerDir, config::kIgnoreListFile, kArchiveDir}) (void)mtimefs->Hide(name);

  auto runner = factory->second(*this, cfg, *ver, mtimefs);
  folderRunners_[folder] = runner;
  // Comes before the supervisor receives the runner, so the warning is logged before the loop can
  // pull anything.
  warnAboutOverwritingProtectedFiles(folder);
  folderRunnerTokens_[folder].push_back(supervisor_->Add(runner));
  return cfg.Type;
}

// Harmless for a folder that is not in the maps: each lookup is checked and erasing an absent key
// does nothing.
void Model::tearDownFolderLocked(const std::string& folder) {
  if (auto it = folderRunnerTokens_.find(folder); it != folderRunnerTokens_.end()) {
    // Does not wait for the services to end, which could hold both locks for as long as a scan
    // lasts. A runner may therefore outlive its map entries for a while.
    for (auto token : it->second) (void)supervisor_->RemoveNoWait(token);
  }
  // Has to precede the erase of folderDevices_ below, which is where the devices to disconnect are
  // listed.
  if (auto it = folderDevices_.find(folder); it != folderDevices_.end()) {
    for (const auto& device : it->second) closeLocked(device);
  }
  if (auto it = folderIgnores_.find(folder); it != folderIgnores_.end()) it->second->Stop();
  folderCfgs_.erase(folder);
  folderFiles_.erase(folder);
  folderDevices_.erase(folder);
  folderIgnores_.erase(folder);
  folderRunners_.erase(folder);
  folderRunnerTokens_.erase(folder);
  folderStatRefs_.erase(folder);
  for (auto& [device, folders] : deviceFolders_) stringSliceWithout(folders, folder);
}

// Leaves folderFiles_ and folderRunners_ untouched; a running runner keeps the configuration it
// was constructed with.
void Model::updateFolderLocked(const config::FolderConfiguration& cfg) {
  const std::string& id = cfg.ID;
  folderCfgs_[id] = cfg;
  auto& set = folderDevices_[id];
  auto devices = cfg.DeviceIDs();
  for (const auto& device : devices) {
    set.insert(device);
    appendFolderIfMissing(deviceFolders_[device], id);
  }
  // Going from devices A, B, C to A, C, only B is taken out and disconnected. The set entry is
  // erased last because the two calls before it still read the device through the iterator, and
  // erase returns the next position.
  for (auto it = set.begin(); it != set.end();) {
    if (std::find(devices.begin(), devices.end(), *it) != devices.end()) {
      ++it;
      continue;
    }
    // No longer shared: a fresh cluster configuration exchange tells the
    // peer so.
    stringSliceWithout(deviceFolders_[*it], id);
    closeLocked(*it);
    it = set.erase(it);
  }
  auto& ignores = folderIgnores_[id];
  if (ignores) ignores->Stop();
  ignores = loadIgnores(cfg);
}

void Model::warnAboutOverwritingProtectedFiles(const std::string& folder) {
  const auto& cfg = folderCfgs_.at(folder);
  // A send-only folder is left out, as the warning concerns local files being overwritten by
  // incoming changes.
  if (cfg.Type == config::FolderType::kSendOnly) return;
  auto fs = cfg.Filesystem();
  if (!fs || fs->Type() != fs::FilesystemTypeBasic) return;
  std::string root = fs->URI();
  auto matcher = folderIgnores_.at(folder);
  std::vector<std::string> atRisk;
  for (const auto& path : protectedFiles_) {
    if (!path.starts_with(root)) continue;
    // For root "/a/Sync", the path "/a/Sync/x" leaves "/x" and, once the slash is removed, "x",
    // the relative form the matcher is given. For root "/", the remainder is already relative.
    std::string_view rel = std::string_view(path).substr(root.size());
    // A sibling that merely shares the prefix ("/a/Sync2" for "/a/Sync")
    // is not inside the folder.
    if (!root.ends_with('/')) {
      if (!rel.starts_with('/')) continue;
      rel.remove_prefix(1);
    }
    if (matcher->Match(rel).IsIgnored()) continue;
    atRisk.push_back(path);
  }
  if (atRisk.empty()) return;
  l().Warnf(
      "Some protected files may be overwritten and cause issues. See {} for more information. "
      "The at risk files are: {}",
      kProtectedFilesDoc, fmt::join(atRisk, ", "));
}

}  // namespace tw::model
