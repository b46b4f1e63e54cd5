// receiveOnlyFolder: the runner of a receive-only folder. It takes its
// peers' changes and never offers its own: every scan only looks for
// recorded items that went missing (or became ignored) and drops them from
// the local index, so a pull brings them back, and never records new or
// changed files. Its pull pass is the send-receive pass, except that a
// needed item replaces an entry that has no local record (see
// sendReceiveFolder::unknownEntries).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/folder_sendrecv.h"

namespace tw::model {

class receiveOnlyFolder : public sendReceiveFolder {
 public:
  // The factory registered for receive-only folders; the configuration
  // gets the send-receive defaults (Copiers, PullerMaxPendingKiB).
  static std::shared_ptr<service> New(FolderModel& model, const config::FolderConfiguration& cfg,
                                      std::shared_ptr<versioner::Versioner> ver,
                                      std::shared_ptr<fs::Filesystem> fs);
  ~receiveOnlyFolder() override;

 protected:
  // The deletion-only scan of the sub-paths (none: the whole folder).
  base::Error scanSubdirs(const std::vector<std::string>& subdirs) override;

  receiveOnlyFolder(FolderModel& model, config::FolderConfiguration cfg,
                    std::shared_ptr<versioner::Versioner> ver, std::shared_ptr<fs::Filesystem> fs);
};

}  // namespace tw::model
