// Tests only: the model as the REST API sees it. Every operation records
// its name (and folder) and answers through a function of its own, which a
// test sets; unset functions answer empty values. The REST tests share this
// one fake and add to it. Safe from any thread; the functions are called
// without the fake's lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/restview.h"
#include "modelview/connection.h"

namespace tw::model::testing {

// Stands in for the model behind modelIntf by sending each override through one private template,
// answer, which logs the operation's name and folder and then forwards the arguments to the
// matching function member. The result type comes from that std::function, so a member's signature
// and its override must be kept in step. The lock covers the call log alone; the function members
// are read without it, so a test sets them before another thread calls in. An operation added here
// needs an override and a function member, and the name it logs is a hand-written string.
class FakeRESTModel final : public modelIntf {
 public:
  // One entry of the log. The device, page and other arguments are not kept; a test that must see
  // them captures them in its answer function.
  struct Call {
    std::string op;
    std::string folder;  // empty for operations without one
  };

  // The result type is written model::Availability because the method of the same name hides the
  // type inside this class.
  std::vector<model::Availability> Availability(const std::string& folder,
                                                const protocol::FileInfo& f,
                                                const protocol::BlockInfo& b) override {
    return answer("Availability", folder, onAvailability, folder, f, b);
  }
  void BringToFront(const std::string& folder, const std::string& file) override {
    answer("BringToFront", folder, onBringToFront, folder, file);
  }
  FolderCompletion Completion(const protocol::DeviceID& d, const std::string& folder) override {
    return answer("Completion", folder, onCompletion, d, folder);
  }
  // With no function set the pointer is null, so code that follows it needs onConnection to supply
  // a connection.
  std::shared_ptr<modelview::Connection> Connection(const protocol::DeviceID& d) override {
    return answer("Connection", "", onConnection, d);
  }
  nlohmann::json ConnectionStats() override {
    return answer("ConnectionStats", "", onConnectionStats);
  }
  std::optional<protocol::FileInfo> CurrentFolderFile(const std::string& folder,
                                                      const std::string& file) override {
    return answer("CurrentFolderFile", folder, onCurrentFolderFile, folder, file);
  }
  std::optional<protocol::FileInfo> CurrentGlobalFile(const std::string& folder,
                                                      const std::string& file) override {
    return answer("CurrentGlobalFile", folder, onCurrentGlobalFile, folder, file);
  }
  // Unset, it answers nullopt, which is also what Model::CurrentSequence gives for an unknown
  // folder. A test that wants a known but empty folder sets a function that returns 0.
  std::optional<int64_t> CurrentSequence(const std::string& folder) override {
    return answer("CurrentSequence", folder, onCurrentSequence, folder);
  }
  void DelayScan(const std::string& folder, base::Duration d) override {
    answer("DelayScan", folder, onDelayScan, folder, d);
  }
  std::map<std::string, stats::DeviceStatistics> DeviceStatistics() override {
    return answer("DeviceStatistics", "", onDeviceStatistics);
  }
  std::map<std::string, stats::FolderStatistics> FolderStatistics() override {
    return answer("FolderStatistics", "", onFolderStatistics);
  }
  base::Result<std::map<std::string, std::vector<versioner::FileVersion>>> GetFolderVersions(
      const std::string& folder) override {
    return answer("GetFolderVersions", folder, onGetFolderVersions, folder);
  }
  Ignores GetIgnores(const std::string& folder) override {
    return answer("GetIgnores", folder, onGetIgnores, folder);
  }
  // Unset, it answers JSON null, as Model::GlobalDirectoryTree does for an unknown folder; a known
  // folder with nothing to show gives an empty object there.
  nlohmann::json GlobalDirectoryTree(const std::string& folder, const std::string& prefix,
                                     int levels, bool dirsOnly) override {
    return answer("GlobalDirectoryTree", folder, onGlobalDirectoryTree, folder, prefix, levels,
                  dirsOnly);
  }
  db::Counts GlobalSize(const std::string& folder) override {
    return answer("GlobalSize", folder, onGlobalSize, folder);
  }
  db::Counts LocalSize(const std::string& folder) override {
    return answer("LocalSize", folder, onLocalSize, folder);
  }
  // The fake does no paging: page and perPage go to the function as they came, and the function's
  // lists are returned uncut.
  NeedFiles NeedFolderFiles(const std::string& folder, int page, int perPage) override {
    return answer("NeedFolderFiles", folder, onNeedFolderFiles, folder, page, perPage);
  }
  db::Counts NeedSize(const std::string& folder) override {
    return answer("NeedSize", folder, onNeedSize, folder);
  }
  void Override(const std::string& folder) override {
    answer("Override", folder, onOverride, folder);
  }
  // A default Result holds a value, so an unset function reads as success with an empty list; a
  // failure must be returned through base::Fail.
  base::Result<std::vector<FileError>> PullErrors(const std::string& folder) override {
    return answer("PullErrors", folder, onPullErrors, folder);
  }
  base::Result<std::vector<db::FileInfoTruncated>> RemoteNeedFolderFiles(
      const protocol::DeviceID& d, const std::string& folder, int page, int perPage) override {
    return answer("RemoteNeedFolderFiles", folder, onRemoteNeedFolderFiles, d, folder, page,
                  perPage);
  }
  std::optional<int64_t> RemoteSequence(const std::string& folder) override {
    return answer("RemoteSequence", folder, onRemoteSequence, folder);
  }
  void ResetFolder(const std::string& folder) override {
    answer("ResetFolder", folder, onResetFolder, folder);
  }
  base::Result<std::map<std::string, std::string>> RestoreFolderVersions(
      const std::string& folder, const std::map<std::string, base::Time>& versions) override {
    return answer("RestoreFolderVersions", folder, onRestoreFolderVersions, folder, versions);
  }
  base::Error ScanFolder(const std::string& folder) override {
    return answer("ScanFolder", folder, onScanFolder, folder);
  }
  base::Error ScanFolderSubdirs(const std::string& folder,
                                const std::vector<std::string>& subdirs) override {
    return answer("ScanFolderSubdirs", folder, onScanFolderSubdirs, folder, subdirs);
  }
  std::map<std::string, base::Error> ScanFolders() override {
    return answer("ScanFolders", "", onScanFolders);
  }
  base::Error SetIgnores(const std::string& folder,
                         const std::vector<std::string>& lines) override {
    return answer("SetIgnores", folder, onSetIgnores, folder, lines);
  }
  FolderStateReport State(const std::string& folder) override {
    return answer("State", folder, onState, folder);
  }
  nlohmann::json UsageReportingStats(int version, bool preview) override {
    return answer("UsageReportingStats", "", onUsageReportingStats, version, preview);
  }
  base::Error WatchError(const std::string& folder) override {
    return answer("WatchError", folder, onWatchError, folder);
  }

  // The calls so far, in order.
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    // The copy is made under the lock, so the caller can walk it while other threads go on adding
    // calls.
    return calls_;
  }
  // Counts over all folders and by the whole name, so "ScanFolder" does not count "ScanFolders" or
  // "ScanFolderSubdirs". A name that no override logs gives 0, so a misspelt one looks like an
  // operation that was not called.
  int Count(std::string_view op) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.op == op;
    return n;
  }

  // Answers, set before use.
  std::function<std::vector<model::Availability>(const std::string&, const protocol::FileInfo&,
                                                 const protocol::BlockInfo&)>
      onAvailability;
  std::function<void(const std::string&, const std::string&)> onBringToFront;
  std::function<FolderCompletion(const protocol::DeviceID&, const std::string&)> onCompletion;
  std::function<std::shared_ptr<modelview::Connection>(const protocol::DeviceID&)> onConnection;
  std::function<nlohmann::json()> onConnectionStats;
  std::function<std::optional<protocol::FileInfo>(const std::string&, const std::string&)>
      onCurrentFolderFile, onCurrentGlobalFile;
  std::function<std::optional<int64_t>(const std::string&)> onCurrentSequence, onRemoteSequence;
  std::function<void(const std::string&, base::Duration)> onDelayScan;
  std::function<std::map<std::string, stats::DeviceStatistics>()> onDeviceStatistics;
  std::function<std::map<std::string, stats::FolderStatistics>()> onFolderStatistics;
  std::function<base::Result<std::map<std::string, std::vector<versioner::FileVersion>>>(
      const std::string&)>
      onGetFolderVersions;
  std::function<Ignores(const std::string&)> onGetIgnores;
  std::function<nlohmann::json(const std::string&, const std::string&, int, bool)>
      onGlobalDirectoryTree;
  std::function<db::Counts(const std::string&)> onGlobalSize, onLocalSize, onNeedSize;
  std::function<NeedFiles(const std::string&, int, int)> onNeedFolderFiles;
  std::function<void(const std::string&)> onOverride, onResetFolder;
  std::function<base::Result<std::vector<FileError>>(const std::string&)> onPullErrors;
  std::function<base::Result<std::vector<db::FileInfoTruncated>>(const protocol::DeviceID&,
                                                                 const std::string&, int, int)>
      onRemoteNeedFolderFiles;
  std::function<base::Result<std::map<std::string, std::string>>(
      const std::string&, const std::map<std::string, base::Time>&)>
      onRestoreFolderVersions;
  std::function<base::Error(const std::string&)> onScanFolder, onWatchError;
  std::function<base::Error(const std::string&, const std::vector<std::string>&)>
      onScanFolderSubdirs, onSetIgnores;
  std::function<std::map<std::string, base::Error>()> onScanFolders;
  std::function<FolderStateReport(const std::string&)> onState;
  std::function<nlohmann::json(int, bool)> onUsageReportingStats;

 private:
  void log(std::string op, const std::string& folder) {
    std::lock_guard lk(mu_);
    calls_.push_back({std::move(op), folder});
  }
  // Records the call, then answers through fn, or with an empty value.
  template <typename Fn, typename... A>
  typename Fn::result_type answer(const char* op, const std::string& folder, const Fn& fn,
                                  A&&... args) {
    // Logged before the function runs, so a function that asks Count or Calls already finds its
    // own call, and one that throws leaves its call in the log. The lock is free again by then;
    // held, it would deadlock such a function, as mu_ is not recursive.
    log(op, folder);
    using R = typename Fn::result_type;
    if constexpr (std::is_void_v<R>) {
      // Calling an empty std::function throws std::bad_function_call, hence the test; an unset
      // void operation is logged and does nothing more.
      if (fn) fn(std::forward<A>(args)...);
    } else {
      // R{} is the empty answer: nullopt for an optional, null for a shared_ptr or JSON value, no
      // elements for a map or vector. Only one of the two arms runs, so the arguments are
      // forwarded at most once.
      return fn ? fn(std::forward<A>(args)...) : R{};
    }
  }

  std::mutex mu_;
  // Grows for the life of the fake and is not cleared, so counts add up over a whole test.
  std::vector<Call> calls_;
};

}  // namespace tw::model::testing
