// The configuration at start: loading the configuration file with its XML
// fallback, the first configuration when there is none, the archive of a
// file of an older format before it is rewritten, and the lighter loading
// of the command-line actions. Failures come back as errors whose text is
// the whole line the caller ends the process with. Start-up thread.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "config/wrapper.h"
#include "protocol/deviceid.h"

namespace tw::tarnwick {

// The GUI's port in a first configuration, when it is free.
inline constexpr int kDefaultGUIPort = 8886;

// The wrapper of the synchronising process: the file at path, else its XML
// counterpart (converted and saved at once), else, when neither file
// exists, a first configuration saved there. A file at path that exists but
// cannot be loaded is renamed to "<path>.damaged.<local time
// YYYYMMDDhhmmss>" before the converted document is saved over its name, and
// a warning names both files. A document of an older version is archived
// beside the file and saved anew. Errors: "Failed to load config: unexpected
// end of file. Truncated or empty configuration?", "Failed to load config:
// <err>" (the XML counterpart's error when only that file exists),
// "Config archive: <err>" and those of defaultConfig; nothing is written
// then.
base::Result<std::unique_ptr<config::Wrapper>> loadConfigAtStartup(
    const std::string& path, const protocol::DeviceID& myID,
    base::Clock& clock = base::RealClock());

// For the command-line actions: the file at path, else its XML counterpart
// (saved at once, a damaged file at path kept as at start-up), else an
// unsaved first configuration together with the load error. The wrapper is
// null only when no first configuration could be built either (the error
// says why).
std::pair<std::unique_ptr<config::Wrapper>, base::Error> loadOrDefaultConfig(
    const std::string& path, const protocol::DeviceID& myID);

// The document of path's ".xml" counterpart (path must end in ".dat"),
// bound to path. Any failure: "[<path>] is not a valid fallback config
// file", whose cause is the counterpart's load error (none for a path that
// does not end in ".dat").
base::Result<std::unique_ptr<config::Wrapper>> loadConfigFallback(const std::string& path,
                                                                  const protocol::DeviceID& myID);

// Copies the file at the wrapper's path to "<path>.v<version read>", then
// saves the wrapper.
base::Error archiveAndSaveConfig(const config::Wrapper& w);

// Reads all of src and writes it to dst (mode 0600, created or truncated);
// a failed write removes dst.
base::Error copyFile(const std::string& src, const std::string& dst);

// The first configuration for the own device, bound to path and not saved:
// the own device named after the host with the address "dynamic", no
// folders, the GUI on 127.0.0.1 and the listen addresses on the default
// ports when free, else on ports the system chooses. Errors: "get free port
// (GUI): <err>" and "get free port (BEP): <err>".
base::Result<std::unique_ptr<config::Wrapper>> defaultConfig(const std::string& path,
                                                             const protocol::DeviceID& myID);
// The same with the default ports chosen by the caller (tests).
base::Result<std::unique_ptr<config::Wrapper>> defaultConfigOnPorts(const std::string& path,
                                                                    const protocol::DeviceID& myID,
                                                                    int guiPort, int bepPort);

// The first of ports that host can listen on over TCP, else a port the
// system chooses on host.
base::Result<int> getFreePort(std::string_view host, std::initializer_list<int> ports);

}  // namespace tw::tarnwick
