// The pull errors of a send-receive or receive-only runner: for the current
// pass, the first failure of every path. The pass and its stages record
// failures, each pass that starts its work clears the table, and the REST
// API reads it through the runner's PullErrors. Safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/records.h"
#include "sync/sync.h"

namespace tw::model {

class pullErrorTable {
 public:
  // description names the folder in log lines (a secret folder by its
  // hash, as FolderConfiguration::Description gives it).
  explicit pullErrorTable(std::string description) : description_(std::move(description)) {}
  pullErrorTable(const pullErrorTable&) = delete;
  pullErrorTable& operator=(const pullErrorTable&) = delete;

  // Records "<context>: <error>" for the path and logs it, unless the path
  // already has an error in this pass.
  void newError(std::string_view context, const std::string& path, const base::Error& err);
  // Forgets every error; called by each pass before its stages start.
  void clearErrors();
  // The errors sorted by path, byte by byte.
  std::vector<FileError> PullErrors() const;

 private:
  const std::string description_;
  mutable sync::Mutex errorsMut_;
  std::map<std::string, std::string> errors_;  // guarded by errorsMut_
};

}  // namespace tw::model
