/*
 * Defines the model's error values, each built once by base::NewError. The header must stay
 * included here: its extern declarations give these const objects external linkage, which a const
 * at namespace scope lacks by default. C++ sets no order for dynamic initialization between source
 * files, so static initializers elsewhere must not count on these values.
 */
#include "model/errors.h"

namespace tw::model {

const base::Error errFolderMissing = base::NewError("no such folder");
const base::Error ErrFolderPaused = base::NewError("folder is paused");
const base::Error errFolderNotRunning = base::NewError("folder is not running");
const base::Error errDeviceUnknown = base::NewError("unknown device");
const base::Error errDevicePaused = base::NewError("device is paused");
const base::Error errDeviceNotConnected = base::NewError("device is not connected");
const base::Error errFolderNotSharedWithDevice = base::NewError("folder is not shared with device");
const base::Error errDeviceIgnored = base::NewError("device is ignored");
const base::Error errNetworkNotAllowed = base::NewError("network not allowed");
// The next error's text starts with this one's, so a match by text prefix would confuse the two.
const base::Error errTooManyConnections = base::NewError("too many connections");
const base::Error errTooManyUnknownDevices =
    base::NewError("too many connections from unknown devices");
const base::Error errNoDevice = base::NewError(
    "peers who had this file went away, or the file has changed while syncing. will retry later");
const base::Error errDirHasToBeScanned =
    base::NewError("directory contains unexpected files, scheduling scan");
const base::Error errDirHasIgnored =
    base::NewError("directory contains ignored files (see ignore documentation for (?d) prefix)");
const base::Error errDirNotEmpty = base::NewError("directory is not empty");
const base::Error errWatchNotStarted = base::NewError("Watcher not started");

}  // namespace tw::model
