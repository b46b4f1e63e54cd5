// The process's release HTTP client and the upgrade operations over it, for
// the callers that have no seams of their own (the program's actions and
// loops, the REST upgrade endpoints). Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/duration.h"
#include "upgrade/upgrade_common.h"
#include "upgrade/upgrade_supported.h"

namespace tw::upgrade {

// Bounds of each release request: the whole request, answer included, and
// the connection (TLS handshake included).
inline constexpr base::Duration kReleaseRequestTimeout = base::Minutes(30);
inline constexpr base::Duration kReleaseConnectTimeout = base::Seconds(30);

// The one release client of the process: proxies from the environment,
// HTTPS servers verified as usual.
Fetcher& ReleaseFetcher();

// Sets the version sent in the User-Agent of every release request; call
// once at start, before the first request.
void SetRunningVersion(std::string version);

// The latest release through the release client.
base::Result<Release> LatestRelease(const std::string& url, std::string_view runningVersion,
                                    bool upgradeToPre);

// The process's installer, holding the process's one upgrade lock.
Installer& DefaultInstaller();

// Installs through the process's installer.
inline base::Error To(const Release& rel) { return DefaultInstaller().To(rel); }
inline base::Error ToURL(const std::string& url) { return DefaultInstaller().ToURL(url); }

}  // namespace tw::upgrade
