// Installing a release: the archive is downloaded, its program file and
// "release.sig" taken out, the signature checked against the upgrade-signing
// public key, and only then the program file replaced, the previous one kept
// beside it with ".old" appended. An upgrade lock lets one installation run
// at a time and none after a successful one. The running process keeps
// running the old program; callers restart it. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "upgrade/upgrade_common.h"

namespace tw::upgrade {

// The public half of the P-521 key that signs releases (PEM).
extern const std::string_view kSigningKey;

// Largest download read, largest program file written.
inline constexpr size_t kMaxArchiveBytes = 64 << 20;
// Largest "release.sig" read; anything beyond is cut off.
inline constexpr size_t kMaxSignatureBytes = 10240;
// Archive entries looked at.
inline constexpr int kMaxArchiveEntries = 100;

// The file operations that replace the program file; a seam for tests.
class ReplaceOps {
 public:
  virtual ~ReplaceOps() = default;
  virtual base::Error Remove(const std::string& path) = 0;
  virtual base::Error Link(const std::string& from, const std::string& to) = 0;
  // A new file `to` with the content and mode of `from`, synced.
  virtual base::Error Copy(const std::string& from, const std::string& to) = 0;
  virtual base::Error Chmod(const std::string& path, mode_t mode) = 0;
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  virtual base::Error SyncDir(const std::string& dir) = 0;
};

// The real filesystem; never destroyed.
ReplaceOps& RealReplaceOps();

// The path of the running program, symbolic links resolved.
base::Result<std::string> OwnExecutable();

// What the loops and actions need of an installer.
class Upgrader {
 public:
  virtual ~Upgrader() = default;
  // Installs the release's asset for this system.
  virtual base::Error To(const Release& rel) = 0;
};

class Installer final : public Upgrader {
 public:
  struct Options {
    // Sent in the User-Agent.
    std::string runningVersion;
    std::string publicKeyPEM = std::string(kSigningKey);
    std::function<base::Result<std::string>()> programPath = OwnExecutable;
    ReplaceOps* ops = &RealReplaceOps();
  };

  // f must outlive the installer.
  Installer(Fetcher& f, Options o);
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // ErrUpgradeInProgress while another installation runs or after one
  // succeeded; ErrNoReleaseDownload when no asset fits this system.
  base::Error To(const Release& rel) override;
  // Installs the archive at url, signed under the name after its last "/".
  base::Error ToURL(const std::string& url);

 private:
  // Runs fn with the lock taken; gives it back when fn fails.
  base::Error locked(const std::function<base::Error(const std::string& programPath)>& fn);
  base::Error upgradeToURL(std::string_view archiveName, const std::string& programPath,
                           const std::string& url);
  base::Result<std::string> readRelease(std::string_view archiveName, const std::string& dir,
                                        const std::string& url);
  base::Result<std::string> readTarGz(std::string_view archiveName, const std::string& dir,
                                      std::string_view archive);
  base::Error verifyUpgrade(std::string_view archiveName, const std::string& path,
                            const std::string& signature);

  // Set at construction.
  Fetcher& f_;
  const Options o_;
  // The upgrade lock: true while an installation runs or after one succeeded.
  std::atomic<bool> taken_{false};
};

}  // namespace tw::upgrade
