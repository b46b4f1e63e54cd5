/*
 * Sets up a device's identity and first configuration. generate makes the directory, has
 * loadOrCreateDeviceCertificate load or create the key pair, and writes a default configuration
 * for the resulting device ID unless one is there. Running it again changes neither the keys nor
 * the configuration.
 */
#include "generate.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "configstartup.h"
#include "fs/util.h"
#include "locations.h"
#include "logging.h"

namespace tw::tarnwick {

namespace {

// True when nothing at all is at path, not even a dangling link; any other
// answer, a failing look included, counts as something there.
bool absent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

base::Result<DeviceCertificate> loadOrCreateDeviceCertificate(
    const std::string& certFile, const std::string& keyFile,
    const std::function<void()>& beforeCreate) {
  DeviceCertificate dc;
  // Both files must be missing. With only one of them there, the load below fails and reports it,
  // and nothing is overwritten.
  if (absent(certFile) && absent(keyFile)) {
    if (beforeCreate) beforeCreate();
    auto cert = tlsutil::NewCertificate(certFile, keyFile, kDeviceCertName, 0);
    if (!cert) return base::Fail(base::Wrap(cert.error(), "Create certificate"));
    dc.cert = std::move(*cert);
    dc.created = true;
  } else {
    auto cert = tlsutil::LoadX509KeyPair(certFile, keyFile);
    if (!cert) {
      return base::Fail(base::Wrap(
          cert.error(),
          fmt::format("Cannot load device certificate {} and key {}", certFile, keyFile)));
    }
    dc.cert = std::move(*cert);
  }
  // The ID is derived from the certificate itself, so a loaded pair gives the same ID on every
  // run.
  dc.id = protocol::NewDeviceID(dc.cert.Leaf());
  return dc;
}

base::Error generate(std::string_view dirArg) {
  const auto& l = mainLogger();
  auto dir = fs::ExpandTilde(dirArg);
  if (!dir) return base::Wrap(dir.error(), "generate");
  if (auto err = ensureDir(*dir, 0700)) return err;

  auto dc = loadOrCreateDeviceCertificate(*dir + "/cert.pem", *dir + "/key.pem");
  if (!dc) return dc.error();
  if (!dc->created) l.Warnln("Key exists; will not overwrite.");
  l.Infoln("Device ID:", dc->id);

  const std::string cfgFile = *dir + "/setting.dat";
  struct stat st;
  if (::stat(cfgFile.c_str(), &st) == 0) {
    l.Warnln("Config exists; will not overwrite.");
    return {};
  }
  auto cfg = defaultConfig(cfgFile, dc->id);
  if (!cfg) return cfg.error();
  // A failed save is only warned about: the key pair is already in place, and a later run can
  // write the configuration.
  if (auto err = (*cfg)->Save()) l.Warnln("Failed to save config", err);
  return {};
}

}  // namespace tw::tarnwick
