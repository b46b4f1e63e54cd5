// The model's fixed error values, compared by identity (base::Is). Callers
// outside the model test ErrFolderPaused (the REST folder summary); the
// others are the model's and its runners' own.
#pragma once

#include "base/error.h"

namespace tw::model {

// Folder and device checks.
extern const base::Error errFolderMissing;              // "no such folder"
extern const base::Error ErrFolderPaused;               // "folder is paused"
extern const base::Error errFolderNotRunning;           // "folder is not running"
extern const base::Error errDeviceUnknown;              // "unknown device"
extern const base::Error errDevicePaused;               // "device is paused"
extern const base::Error errDeviceNotConnected;         // "device is not connected"
extern const base::Error errFolderNotSharedWithDevice;  // "folder is not shared with device"
// Hello acceptance.
extern const base::Error errDeviceIgnored;       // "device is ignored"
extern const base::Error errNetworkNotAllowed;   // "network not allowed"
extern const base::Error errTooManyConnections;  // "too many connections"
// "too many connections from unknown devices"
extern const base::Error errTooManyUnknownDevices;
// The runners.
extern const base::Error errNoDevice;  // "peers who had this file went away, or the file has
                                       // changed while syncing. will retry later"
extern const base::Error errDirHasToBeScanned;  // "directory contains unexpected files,
                                                // scheduling scan"
extern const base::Error errDirHasIgnored;      // "directory contains ignored files (see ignore
                                                // documentation for (?d) prefix)"
extern const base::Error errDirNotEmpty;        // "directory is not empty"
extern const base::Error errWatchNotStarted;    // "Watcher not started"

}  // namespace tw::model
