#include "config/folderconfiguration.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>

#include "base/quote.h"
#include "config/debug.h"
#include "config/internal.h"
#include "ignore/ignore.h"
#include "util/utils.h"
#include "versioner/versioner.h"

namespace tw::config {

const base::Error ErrPathNotDirectory = base::NewError("folder path not a directory");
const base::Error ErrPathMissing = base::NewError("folder path missing");
const base::Error ErrMarkerMissing = base::NewError("folder marker missing");

const std::vector<std::string>& DefaultIgnoreLines() {
  static const auto* lines = new std::vector<std::string>{
      "# IgnoreList is a UTF-8 encoded .txt file that helps you specify single files, paths and "
      "rules",
      "# https://tarnwick.net/docs/ignoring-files",
      "#",
      "#",
      "# OS generated files #",
      "$RECYCLE.BIN",
      "$Recycle.Bin",
      "*Zone.Identifier:$DATA",
      "(?i)lost+found",
      ".sync",
      ".DocumentRevisions-V100",
      ".TemporaryItems",
      ".fseventsd",
      ".iCloud",
      "(?d).DS_Store",
      "(?d).DS_Store?",
      ".Spotlight-V100",
      ".Trashes",
      ".Trash-*",
      "ehthumbs.db",
      "(?i)desktop.ini",
      "(?i)Thumbs.db",
      "~*",
      "*~",
      ".~lock.*",
      "*.part",
      "*.filepart",
      ".csync_journal.db",
      ".csync_journal.db.tmp",
      "*.swn",
      "*.swp",
      "*.swo",
      ".dropbox",
      ".dropbox.attr",
      "*.crdownload",
      "(?d)@eaDir",
      "(?d)@SynoResource",
      ".@__thumb",
      ".thumbnails",
      "._*",
      "*.baiduyun.downloading",
      "*.baiduyun.downloading.cfg",
      "*.td",
      "*.WDSyncHistory",
      "*.!sync",
      "*.rsls",
      "*.tmp",
  };
  return *lines;
}

const util::Schema& FolderDeviceConfiguration::Describe() {
  using util::Field;
  using D = FolderDeviceConfiguration;
  static constexpr Field kFields[] = {
      Field::Of<&D::DeviceID>("DeviceID", {.xml = "id,attr", .json = "deviceID", .msgpack = "1"}),
      Field::Of<&D::IntroducedBy>(
          "IntroducedBy", {.xml = "introducedBy,attr", .json = "introducedBy", .msgpack = "2"}),
  };
  static constexpr util::Schema kSchema{"FolderDeviceConfiguration", kFields};
  return kSchema;
}

const util::Schema& FolderConfiguration::Describe() {
  using util::Field;
  using F = FolderConfiguration;
  static constexpr Field kFields[] = {
      Field::Of<&F::ID>("ID", {.xml = "id,attr", .json = "id", .msgpack = "1"}),
      Field::Of<&F::Label>(
          "Label", {.xml = "label,attr", .json = "label", .msgpack = "2", .restart = "false"}),
      Field::Of<&F::FilesystemType>(
          "FilesystemType", {.xml = "filesystemType", .json = "filesystemType", .msgpack = "3"}),
      Field::Of<&F::Path>("Path", {.xml = "path,attr", .json = "path", .msgpack = "4"}),
      Field::Of<&F::Type>("Type", {.xml = "type,attr", .json = "type", .msgpack = "5"}),
      Field::Of<&F::Devices>(
          "Devices", {.xml = "device", .json = "devices", .msgpack = "6", .restart = "false"}),
      Field::Of<&F::RescanIntervalS>(
          "RescanIntervalS",
          {.xml = "rescanIntervalS,attr", .json = "rescanIntervalS", .msgpack = "7"}),
      Field::Of<&F::FSWatcherEnabled>(
          "FSWatcherEnabled",
          {.xml = "fsWatcherEnabled,attr", .json = "fsWatcherEnabled", .msgpack = "27"}),
      Field::Of<&F::FSWatcherDelayS>(
          "FSWatcherDelayS",
          {.xml = "fsWatcherDelayS,attr", .json = "fsWatcherDelayS", .msgpack = "28"}),
      Field::Of<&F::IgnorePerms>(
          "IgnorePerms", {.xml = "ignorePerms,attr", .json = "ignorePerms", .msgpack = "8"}),
      Field::Of<&F::AutoNormalize>(
          "AutoNormalize", {.xml = "autoNormalize,attr", .json = "autoNormalize", .msgpack = "9"}),
      Field::Of<&F::MinDiskFree>("MinDiskFree",
                                 {.xml = "minDiskFree", .json = "minDiskFree", .msgpack = "10"}),
      Field::Of<&F::Versioning>("Versioning",
                                {.xml = "versioning", .json = "versioning", .msgpack = "11"}),
      Field::Of<&F::Copiers>("Copiers", {.xml = "copiers", .json = "copiers", .msgpack = "12"}),
      Field::Of<&F::PullerMaxPendingKiB>(
          "PullerMaxPendingKiB",
          {.xml = "pullerMaxPendingKiB", .json = "pullerMaxPendingKiB", .msgpack = "29"}),
      Field::Of<&F::Hashers>("Hashers", {.xml = "hashers", .json = "hashers", .msgpack = "14"}),
      Field::Of<&F::Order>("Order", {.xml = "order", .json = "order", .msgpack = "15"}),
      Field::Of<&F::IgnoreDelete>("IgnoreDelete",
                                  {.xml = "ignoreDelete", .json = "ignoreDelete", .msgpack = "16"}),
      Field::Of<&F::ScanProgressIntervalS>(
          "ScanProgressIntervalS",
          {.xml = "scanProgressIntervalS", .json = "scanProgressIntervalS", .msgpack = "17"}),
      Field::Of<&F::PullerPauseS>("PullerPauseS",
                                  {.xml = "pullerPauseS", .json = "pullerPauseS", .msgpack = "19"}),
      Field::Of<&F::MaxConflicts>("MaxConflicts",
                                  {.xml = "maxConflicts", .json = "maxConflicts", .msgpack = "20"}),
      Field::Of<&F::DisableSparseFiles>(
          "DisableSparseFiles",
          {.xml = "disableSparseFiles", .json = "disableSparseFiles", .msgpack = "21"}),
      Field::Of<&F::DisableTempIndexes>(
          "DisableTempIndexes",
          {.xml = "disableTempIndexes", .json = "disableTempIndexes", .msgpack = "22"}),
      Field::Of<&F::Paused>("Paused", {.xml = "paused", .json = "paused", .msgpack = "23"}),
      Field::Of<&F::WeakHashThresholdPct>(
          "WeakHashThresholdPct",
          {.xml = "weakHashThresholdPct", .json = "weakHashThresholdPct", .msgpack = "24"}),
      Field::Of<&F::MarkerName>("MarkerName",
                                {.xml = "markerName", .json = "markerName", .msgpack = "-"}),
      Field::Of<&F::UseLargeBlocks>(
          "UseLargeBlocks", {.xml = "useLargeBlocks", .json = "useLargeBlocks", .msgpack = "30"}),
      Field::Of<&F::DeprecatedReadOnly>("DeprecatedReadOnly",
                                        {.xml = "ro,attr,omitempty", .json = "-", .msgpack = "-"}),
      Field::Of<&F::DeprecatedMinDiskFreePct>(
          "DeprecatedMinDiskFreePct",
          {.xml = "minDiskFreePct,omitempty", .json = "-", .msgpack = "-"}),
      Field::Of<&F::DeprecatedPullers>("DeprecatedPullers",
                                       {.xml = "pullers,omitempty", .json = "-", .msgpack = "-"}),
      Field::Of<&F::ReadOnlySecret>(
          "ReadOnlySecret",
          {.xml = "readOnlySecret,attr", .json = "readOnlySecret", .msgpack = "25"}),
      Field::Of<&F::ReadWriteSecret>(
          "ReadWriteSecret",
          {.xml = "readWriteSecret,attr", .json = "readWriteSecret", .msgpack = "26"}),
  };
  static constexpr util::Schema kSchema{"FolderConfiguration", kFields};
  return kSchema;
}

FolderConfiguration FolderConfiguration::Copy() const {
  FolderConfiguration c = *this;
  if (!c.Devices) c.Devices.emplace();
  c.Versioning = Versioning.Copy();
  return c;
}

FolderConfiguration FolderConfiguration::RequiresRestartOnly() const {
  FolderConfiguration c = *this;
  c.cachedFilesystem.reset();
  const FolderConfiguration blank;
  util::CopyMatchingTag(blank, c, "restart", [](std::string_view v) {
    if (!v.empty() && v != "false") {
      base::Bug(fmt::format("unexpected tag value: {}. expected untagged or \"false\"", v));
    }
    return v == "false";
  });
  return c;
}

std::shared_ptr<fs::Filesystem> FolderConfiguration::Filesystem() const {
  if (cachedFilesystem) return cachedFilesystem;
  if (Path.empty()) return nullptr;
  l().Infoln("bug: uncached filesystem call (should only happen in tests)");
  return fs::NewFilesystem(FilesystemType, Path);
}

base::Result<std::shared_ptr<versioner::Versioner>> FolderConfiguration::Versioner() const {
  if (Versioning.Type.empty()) return nullptr;
  const auto& factories = versioner::Factories();
  auto it = factories.find(Versioning.Type);
  if (it == factories.end()) {
    return base::Fail(base::NewError(fmt::format("Requested versioning type {} that does not exist",
                                                 base::Quote(Versioning.Type))));
  }
  auto fsys = Filesystem();
  if (!fsys) return base::Fail(ErrPathMissing);
  static const versioner::Params kNoParams;
  return it->second(ID, std::move(fsys), Versioning.Params ? *Versioning.Params : kNoParams);
}

base::Error FolderConfiguration::CheckPath() const {
  auto fsys = Filesystem();
  if (!fsys) return ErrPathMissing;
  auto root = fsys->Stat(".");
  if (!root) {
    if (fs::IsNotExist(root.error())) return ErrPathMissing;
    // The root is looked up as a directory ("root/"), so a root that is a
    // file, or lies below one, fails the lookup itself.
    if (root.error().Errno() == ENOTDIR) return ErrPathNotDirectory;
    return root.error();
  }
  if (!(*root)->IsDir() && !(*root)->IsSymlink()) return ErrPathNotDirectory;
  auto marker = fsys->Stat(MarkerName);
  if (!marker) return fs::IsNotExist(marker.error()) ? ErrMarkerMissing : marker.error();
  return {};
}

base::Error FolderConfiguration::CreateMarker() const {
  base::Error err = CheckPath();
  if (err != ErrMarkerMissing) return err;
  if (MarkerName != kDefaultMarker) return {};
  auto fsys = Filesystem();
  if (auto e = fsys->Mkdir(kDefaultMarker, 0777)) return e;
  // Make the new directory entry durable; failing that only costs a
  // marker that may vanish in a crash, to be made again.
  if (auto dir = fsys->Open(".")) {
    if (auto e = (*dir)->Sync()) l().Debugln("folder marker: fsync . failed:", e);
    (void)(*dir)->Close();
  } else {
    l().Debugln("folder marker: open . failed:", dir.error());
  }
  (void)fsys->Hide(kDefaultMarker);
  if (auto e = CreateIgnoreList()) {
    l().Warnf("Create ignoreList {}/.tarnwick/ignoreList error {}", Path, e);
  }
  return {};
}

base::Error FolderConfiguration::CreateIgnoreList() const {
  auto fsys = Filesystem();
  if (!fsys) return ErrPathMissing;
  if (fsys->Lstat(kIgnoreListFile)) {
    l().Debugf("{} exists", kIgnoreListFile);
    return {};
  }
  return ignore::WriteIgnores(fsys, kIgnoreListFile, DefaultIgnoreLines());
}

base::Error FolderConfiguration::CreateRoot() const {
  auto fsys = Filesystem();
  if (!fsys) return ErrPathMissing;
  auto root = fsys->Stat(".");
  if (root) return {};
  if (!fs::IsNotExist(root.error())) return root.error();
  if (auto err = fsys->MkdirAll(".", 0777)) {
    l().Warnf("Creating directory for {}: {}", Description(), err);
    return err;
  }
  return {};
}

base::Error FolderConfiguration::CheckFreeSpace() const {
  auto fsys = Filesystem();
  // Without a volume there is nothing to measure; the path checks report it.
  if (!fsys) return {};
  return checkFreeSpace(MinDiskFree, *fsys);
}

std::string FolderConfiguration::Description() const {
  std::string id = ID;
  if (SecrectFolder()) {
    auto h = FolderInfoHash();
    id = h ? *h : std::string();
  }
  if (Label.empty()) return id;
  return fmt::format("{} ({})", base::Quote(Label), id);
}

std::vector<protocol::DeviceID> FolderConfiguration::DeviceIDs() const {
  std::vector<protocol::DeviceID> ids;
  if (!Devices) return ids;
  ids.reserve(Devices->size());
  for (const auto& d : *Devices) ids.push_back(d.DeviceID);
  return ids;
}

base::Result<foldersecret::HashBytes> FolderConfiguration::FolderInfoHashByte() const {
  auto key = foldersecret::FromString(ID);
  if (!key) return base::Fail(key.error());
  return (*key)->HashRaw();
}

base::Result<std::string> FolderConfiguration::FolderInfoHash() const {
  auto key = foldersecret::FromString(ID);
  if (!key) return base::Fail(key.error());
  return (*key)->Hash();
}

bool FolderConfiguration::SecrectFolder() const { return foldersecret::Validate(ID); }

base::Error checkFreeSpace(const Size& req, fs::Filesystem& fsys) {
  const double want = req.BaseValue();
  if (want <= 0) return {};
  auto usage = fsys.Usage(".");
  if (!usage) return {};
  if (req.Percentage()) {
    // An unknown total tells nothing about the share that is free.
    if (usage->total <= 0) return {};
    double freePct = static_cast<double>(usage->free) / static_cast<double>(usage->total) * 100;
    if (freePct < want) {
      return base::NewError(fmt::format("insufficient space in {} {}: {:f} % < {}",
                                        fsys.Type().String(), fsys.URI(), freePct, req.String()));
    }
    return {};
  }
  if (static_cast<double>(usage->free) < want) {
    return base::NewError(fmt::format("insufficient space in {} {}: {} < {}", fsys.Type().String(),
                                      fsys.URI(), usage->free, req.String()));
  }
  return {};
}

void Sort(FolderDeviceConfigurationList& l) {
  std::stable_sort(l.begin(), l.end(),
                   [](const auto& a, const auto& b) { return a.DeviceID.Compare(b.DeviceID) < 0; });
}

void Sort(FolderConfigurationList& l) {
  std::stable_sort(l.begin(), l.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
}

}  // namespace tw::config
