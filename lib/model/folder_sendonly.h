// sendOnlyFolder: the runner of a send-only folder. It never writes to the
// disk; its pull pass only tidies the local index where nothing differs on
// disk: ignored needed files are stored invalid, and files whose content
// equals the local one take the merged version so they stop being needed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/folderconfiguration.h"
#include "model/folder.h"

namespace tw::fs {
class Filesystem;
}  // namespace tw::fs
namespace tw::versioner {
class Versioner;
}  // namespace tw::versioner

namespace tw::model {

// A batch of the pass is stored at this many records, or once its records'
// encoded sizes pass kSendOnlyMaxBatchBytes.
inline constexpr size_t kSendOnlyMaxBatchFiles = 1000;
inline constexpr size_t kSendOnlyMaxBatchBytes = 256000;

class sendOnlyFolder : public folder {
 public:
  // The factory registered for send-only folders; the versioner and the
  // filesystem are not used (the runner never touches the disk).
  static std::shared_ptr<service> New(FolderModel& model, const config::FolderConfiguration& cfg,
                                      std::shared_ptr<versioner::Versioner> ver,
                                      std::shared_ptr<fs::Filesystem> fs);

  // "sendOnlyFolder/<ID>@0x…"; a secret folder shows its hash.
  std::string String() const override;
  // Always empty: the pass records no per-file errors.
  std::vector<FileError> PullErrors() override;

  // False before the initial scan (the loop retries later), else true.
  bool pull() override;

 protected:
  sendOnlyFolder(FolderModel& model, config::FolderConfiguration cfg);
};

}  // namespace tw::model
