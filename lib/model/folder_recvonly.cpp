// The receive-only runner: its factory and its deletion-only scan.
#include "model/folder_recvonly.h"

#include "model/debug.h"

namespace tw::model {

// The caller's configuration stays as given: the adjusted values go into a copy, which is then
// moved into the runner.
std::shared_ptr<service> receiveOnlyFolder::New(FolderModel& model,
                                                const config::FolderConfiguration& cfg,
                                                std::shared_ptr<versioner::Versioner> ver,
                                                std::shared_ptr<fs::Filesystem> fs) {
  config::FolderConfiguration c = cfg;
  c.Copiers = effectiveCopiers(c.Copiers);
  c.PullerMaxPendingKiB = effectivePullerMaxPendingKiB(c.PullerMaxPendingKiB);
  // The constructor is protected, so std::make_shared could not reach it.
  return std::shared_ptr<receiveOnlyFolder>(
      new receiveOnlyFolder(model, std::move(c), std::move(ver), std::move(fs)));
}

receiveOnlyFolder::receiveOnlyFolder(FolderModel& model, config::FolderConfiguration cfg,
                                     std::shared_ptr<versioner::Versioner> ver,
                                     std::shared_ptr<fs::Filesystem> fs)
    : sendReceiveFolder(model, std::move(cfg), std::move(ver), std::move(fs), "receiveOnlyFolder",
                        unknownEntries::replace) {}

// This has to happen in this body: once it ends, virtual calls such as scanSubdirs no longer reach
// this class.
receiveOnlyFolder::~receiveOnlyFolder() { stopPullScanners(); }

base::Error receiveOnlyFolder::scanSubdirs(const std::vector<std::string>& subdirs) {
  base::Error err = model_.internalScanFolderDeleted(ctx_, cfg_.ID, subdirs);
  if (err) {
    // A failure is both kept as the folder's error and returned, so a caller waiting in Scan gets
    // it too; a success resets nothing here.
    setError(err);
    l().Debugf("scanSubdirs internalScanFolderDeleted error {}", err);
  }
  return err;
}

}  // namespace tw::model
