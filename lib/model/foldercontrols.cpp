// Folder controls: the runner's state, pull and watch errors, the pull
// queue's front, the override that makes the local versions win, and the
// folder's ignore file. The runner does the work; these find it and pass
// the request on.
#include <fmt/format.h>

#include "db/set.h"
#include "model/debug.h"
#include "model/model.h"
#include "model/scan.h"

namespace tw::model {

namespace {

constexpr std::string_view kIgnoreFile = config::kIgnoreListFile;

}  // namespace

FolderStateReport Model::State(const std::string& folder) {
  std::shared_ptr<service> runner;
  {
    readLock g(fmut_);
    if (auto it = folderRunners_.find(folder); it != folderRunners_.end()) runner = it->second;
  }
  if (!runner) return {};
  auto info = runner->getState();
  return {
      .State = std::string(model::String(info.state)), .Changed = info.changed, .Err = info.err};
}

base::Result<std::vector<FileError>> Model::PullErrors(const std::string& folder) {
  readLock g(fmut_);
  if (auto err = checkFolderRunningLocked(folder)) return base::Fail(err);
  return folderRunners_.at(folder)->PullErrors();
}

base::Error Model::WatchError(const std::string& folder) {
  readLock g(fmut_);
  if (auto err = checkFolderRunningLocked(folder)) return err;
  return folderRunners_.at(folder)->WatchError();
}

void Model::BringToFront(const std::string& folder, const std::string& file) {
  readLock g(fmut_);
  if (auto it = folderRunners_.find(folder); it != folderRunners_.end()) {
    it->second->BringToFront(file);
  }
}

void Model::Override(const std::string& folder) {
  std::shared_ptr<db::FileSet> set;
  std::shared_ptr<service> runner;
  {
    readLock g(fmut_);
    auto s = folderFiles_.find(folder);
    auto r = folderRunners_.find(folder);
    if (s == folderFiles_.end() || r == folderRunners_.end()) return;
    set = s->second;
    runner = r->second;
  }

  runner->setState(folderState::scanning);
  int64_t changes = 0;
  scanBatch batch(
      [&](std::vector<protocol::FileInfo> files) {
        updateLocalsFromScanning(folder, std::move(files));
      },
      changes);
  set->WithNeed(protocol::LocalDeviceID, [&](db::FileIntf fi) {
    if (batch.full()) batch.flush();
    protocol::FileInfo need = std::move(*fi.Full());
    auto have = set->Get(protocol::LocalDeviceID, need.Name);
    // An invalid local record (an ignored file) is not ours to announce.
    if (have && have->IsInvalid()) return true;
    if (have && have->Name == need.Name) {
      // The local content wins.
      have->Version = have->Version.Merge(need.Version).Update(shortID_);
      need = std::move(*have);
    } else {
      // The file's absence wins.
      need.Deleted = true;
      need.Blocks.clear();
      need.Version = need.Version.Update(shortID_);
      need.Size = 0;
    }
    need.Sequence = 0;
    batch.append(std::move(need));
    return true;
  });
  batch.flush();
  runner->setState(folderState::idle);
}

Ignores Model::GetIgnores(const std::string& folder) {
  readLock g(fmut_);
  config::FolderConfiguration cfg;
  if (auto it = folderCfgs_.find(folder); it != folderCfgs_.end()) {
    cfg = it->second;
  } else if (auto [fc, ok] = cfg_.Folder(folder); ok) {
    cfg = std::move(fc);
  } else {
    return {.err = base::NewError(fmt::format("Folder {} does not exist", folder))};
  }
  if (auto err = cfg.CheckPath(); err && !base::Is(err, config::ErrMarkerMissing)) {
    return {.err = err};
  }

  std::shared_ptr<ignore::Matcher> matcher;
  if (auto it = folderIgnores_.find(folder); it != folderIgnores_.end()) matcher = it->second;
  // A matcher without options runs no cache cleaner, so it needs no Stop.
  if (!matcher) matcher = ignore::New(cfg.Filesystem());
  Ignores out;
  if (auto err = matcher->Load(kIgnoreFile); err && !fs::IsNotExist(err)) out.err = err;
  out.Lines = matcher->Lines();
  out.Patterns = matcher->Patterns();
  return out;
}

base::Error Model::SetIgnores(const std::string& folder, const std::vector<std::string>& lines) {
  auto [cfg, ok] = cfg_.Folder(folder);
  if (!ok) return base::NewError(fmt::format("folder {} does not exist", folder));

  auto err = cfg.CheckPath();
  if (base::Is(err, config::ErrPathMissing)) {
    if (auto cerr = cfg.CreateRoot()) return base::Wrap(cerr, "failed to create folder root");
    err = cfg.CheckPath();
  }
  if (err && !base::Is(err, config::ErrMarkerMissing)) return err;

  if (auto werr = ignore::WriteIgnores(cfg.Filesystem(), kIgnoreFile, lines)) {
    l().Warnln("Saving .tarnwick/ignoreList:", werr);
    return werr;
  }

  std::shared_ptr<service> runner;
  {
    readLock g(fmut_);
    if (auto it = folderRunners_.find(folder); it != folderRunners_.end()) runner = it->second;
  }
  if (!runner) return {};
  // The scan reloads the matcher, so the new patterns apply from it on.
  return runner->Scan({});
}

}  // namespace tw::model
