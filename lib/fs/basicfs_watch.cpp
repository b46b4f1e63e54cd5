// Watch of the basic filesystem. The recursive change watcher is not part
// of the build yet; until it is, a watch fails plainly.
#include "fs/basicfs.h"

namespace tw::fs {

const base::Error ErrWatchNotSupported = base::NewError("filesystem watching is not supported yet");

base::Result<std::shared_ptr<base::Chan<Event>>> BasicFilesystem::Watch(std::string_view name,
                                                                        std::shared_ptr<Matcher>,
                                                                        const base::Context&,
                                                                        bool) {
  auto p = rootedSymlinkEvaluated(name);
  if (!p) return base::Fail(p.error());
  return base::Fail(ErrWatchNotSupported);
}

}  // namespace tw::fs
