// File lists, sequences and the global directory tree: read-only views of a
// folder's index for the REST API. Nothing here changes any state.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "db/set.h"
#include "model/model.h"

namespace tw::model {

namespace {

// What is left of one page while its lists are filled, in records.
struct pageWindow {
  int64_t skip = 0;
  int64_t get = 0;
};

// The names of the list that fall on the page, taking them out of the
// window.
std::vector<std::string> pageChunk(const std::vector<std::string>& names, pageWindow& w) {
  const auto len = static_cast<int64_t>(names.size());
  if (len <= w.skip) {
    w.skip -= len;
    return {};
  }
  const int64_t end = std::min(len, w.skip + w.get);
  std::vector<std::string> out(names.begin() + w.skip, names.begin() + end);
  w.get -= end - w.skip;
  w.skip = 0;
  return out;
}

// The page's window; both counts are 64-bit, so a large page number times a
// large page size cannot overflow.
pageWindow windowOf(int page, int perPage) {
  const int64_t size = std::max(perPage, 0);
  return {.skip = size * std::max<int64_t>(int64_t{page} - 1, 0), .get = size};
}

// The directory part of a canonical name ("." at the top) and its last
// element.
std::pair<std::string, std::string> splitName(const std::string& name) {
  auto slash = name.rfind('/');
  if (slash == std::string::npos) return {".", name};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

// The table for the directory path below root, made along the way. A file
// entry met on the way is replaced by a table: where the global state holds
// a file and, under the same name, a directory's children, the directory
// wins, so what lies below it stays reachable.
nlohmann::json& tableAt(nlohmann::json& root, const std::string& dir) {
  nlohmann::json* cur = &root;
  size_t start = 0;
  while (start <= dir.size()) {
    size_t slash = dir.find('/', start);
    if (slash == std::string::npos) slash = dir.size();
    nlohmann::json& next = (*cur)[dir.substr(start, slash - start)];
    if (!next.is_object()) next = nlohmann::json::object();
    cur = &next;
    start = slash + 1;
  }
  return *cur;
}

}  // namespace

NeedFiles Model::NeedFolderFiles(const std::string& folder, int page, int perPage) {
  readLock g(fmut_);
  auto setIt = folderFiles_.find(folder);
  if (setIt == folderFiles_.end()) return {};
  db::FileSet& set = *setIt->second;

  pageWindow w = windowOf(page, perPage);
  NeedFiles out;
  std::unordered_set<std::string> seen;
  if (auto runner = folderRunners_.find(folder); runner != folderRunners_.end()) {
    JobLists jobs = runner->second->Jobs();
    auto lookUp = [&](const std::vector<std::string>& names) {
      std::vector<db::FileInfoTruncated> list;
      list.reserve(names.size());
      for (const auto& name : names) {
        auto f = set.GetGlobalTruncated(name);
        if (f) seen.insert(name);
        list.push_back(f ? std::move(*f) : db::FileInfoTruncated{});
      }
      return list;
    };
    out.Progress = lookUp(pageChunk(jobs.Progress, w));
    out.Queued = lookUp(pageChunk(jobs.Queued, w));
  }
  // The page may be full already; the walk then takes nothing.
  if (w.get == 0) return out;

  const bool ignoreDelete = folderCfgs_.at(folder).IgnoreDelete;
  set.WithNeedTruncated(protocol::LocalDeviceID, [&](db::FileIntf f) {
    if (ignoreDelete && f.IsDeleted()) return true;
    if (w.skip > 0) {
      w.skip--;
      return true;
    }
    if (!seen.contains(f.FileName())) {
      out.Rest.push_back(std::move(*f.Truncated()));
      w.get--;
    }
    return w.get > 0;
  });
  return out;
}

base::Result<std::vector<db::FileInfoTruncated>> Model::RemoteNeedFolderFiles(
    const protocol::DeviceID& device, const std::string& folder, int page, int perPage) {
  std::shared_ptr<db::FileSet> set;
  {
    readLock f(fmut_);
    readLock p(pmut_);
    if (auto err = checkDeviceFolderConnectedLocked(device, folder)) return base::Fail(err);
    set = folderFiles_.at(folder);
  }
  pageWindow w = windowOf(page, perPage);
  std::vector<db::FileInfoTruncated> files;
  if (w.get == 0) return files;
  set->WithNeedTruncated(device, [&](db::FileIntf f) {
    if (w.skip > 0) {
      w.skip--;
      return true;
    }
    files.push_back(std::move(*f.Truncated()));
    return --w.get > 0;
  });
  return files;
}

std::optional<int64_t> Model::CurrentSequence(const std::string& folder) {
  std::shared_ptr<db::FileSet> set;
  {
    readLock g(fmut_);
    if (auto it = folderFiles_.find(folder); it != folderFiles_.end()) set = it->second;
  }
  if (!set) return std::nullopt;
  return set->Sequence(protocol::LocalDeviceID);
}

std::optional<int64_t> Model::RemoteSequence(const std::string& folder) {
  readLock g(fmut_);
  auto it = folderFiles_.find(folder);
  if (it == folderFiles_.end()) return std::nullopt;
  int64_t sum = 0;
  if (auto devices = folderDevices_.find(folder); devices != folderDevices_.end()) {
    for (const auto& device : devices->second) sum += it->second->Sequence(device);
  }
  return sum;
}

nlohmann::json Model::GlobalDirectoryTree(const std::string& folder, const std::string& prefix,
                                          int levels, bool dirsOnly) {
  std::shared_ptr<db::FileSet> set;
  {
    readLock g(fmut_);
    if (auto it = folderFiles_.find(folder); it != folderFiles_.end()) set = it->second;
  }
  if (!set) return nullptr;

  std::string pfx = prefix;
  if (!pfx.empty() && !pfx.ends_with('/')) pfx += '/';

  nlohmann::json root = nlohmann::json::object();
  set->WithPrefixedGlobalTruncated(pfx, [&](db::FileIntf fi) {
    const db::FileInfoTruncated& f = *fi.Truncated();
    // The prefix directory itself and its ancestors.
    if (f.IsInvalid() || f.IsDeleted() || pfx.starts_with(f.Name)) return true;

    std::string name = f.Name;
    if (auto at = name.find(pfx); at != std::string::npos) name.erase(at, pfx.size());
    const bool isDir = f.IsDirectory() && !f.IsSymlink();
    auto [dir, base] = isDir ? std::pair<std::string, std::string>{name, ""} : splitName(name);

    if (levels >= 0 && std::count(name.begin(), name.end(), '/') > levels) return true;

    nlohmann::json& table = dir == "." ? root : tableAt(root, dir);
    if (dirsOnly || base.empty()) return true;
    // A directory of that name keeps its table (see tableAt).
    if (table.contains(base) && table[base].is_object()) return true;
    table[base] = nlohmann::json::array({f.ModTime().RFC3339Nano(), f.FileSize()});
    return true;
  });
  return root;
}

}  // namespace tw::model
