/*
 * Finds or builds the configuration the program runs with. Both loadConfigAtStartup and
 * loadOrDefaultConfig go through loadWithFallback, which tries the file itself and then its XML
 * counterpart; they differ in what follows a failure. Start-up builds a first configuration only
 * when neither file exists, saves it, and rewrites a document of another version after archiving
 * it. The command-line path builds one after any failure and hands it back unsaved with the error.
 * In each case a file is copied or renamed before its name is written again.
 */
#include "configstartup.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/format.h"
#include "base/io.h"
#include "config/config.h"
#include "logging.h"
#include "net/listener.h"
#include "osutil/osutil.h"
#include "util/utils.h"

namespace tw::tarnwick {

namespace {

std::string joinHostPort(std::string_view host, int port) {
  return fmt::format("{}:{}", host, port);
}

// write may take only part of the data, so the loop drops what was written and goes on with the
// rest; an interrupted call is simply repeated.
base::Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Cuts four characters unchecked, so the caller must know that path ends in ".dat": "setting.dat"
// becomes "setting" and then "setting.xml".
std::string xmlCounterpart(const std::string& path) {
  return path.substr(0, path.size() - 4) + ".xml";
}

// Moves a configuration file that exists but could not be loaded out of the
// way of the document loaded instead, keeping it for the user to recover.
base::Result<std::string> keepDamaged(const std::string& path, base::Clock& clock) {
  // The time is local: 5 March 2024, 06:07:08 gives "setting.dat.damaged.20240305060708". The name
  // stays in the same directory, so the rename never has to cross file systems.
  const std::string kept =
      fmt::format("{}.damaged.{}", path, clock.Now().Local().Format("20060102150405"));
  if (::rename(path.c_str(), kept.c_str()) != 0) {
    return base::Fail(base::SysError(fmt::format("keeping {} as {}", path, kept), errno));
  }
  return kept;
}

// The file at path, else its XML counterpart saved at path at once (a save
// error shows again at the next save). A file at path that exists but could
// not be loaded is kept beside itself first. On failure the error is that
// of path, or of keeping it; *xmlErr is the counterpart's own error when that
// file exists but could not be loaded.
base::Result<std::unique_ptr<config::Wrapper>> loadWithFallback(const std::string& path,
                                                                const protocol::DeviceID& myID,
                                                                base::Clock& clock,
                                                                base::Error* xmlErr) {
  auto w = config::Load(path, myID);
  if (w) return w;
  // Held back while the counterpart is tried: if that fails as well, the caller gets the error of
  // the file it asked for.
  const base::Error err = w.error();
  auto fb = loadConfigFallback(path, myID);
  if (!fb) {
    // No cause means path does not end in ".dat", and ENOENT means there is no XML file. Neither
    // is a broken counterpart, so *xmlErr stays untouched.
    if (base::Error cause = fb.error().Cause(); cause && cause.Errno() != ENOENT) *xmlErr = cause;
    return base::Fail(err);
  }
  // With ENOENT there is nothing at path to keep. After any other error the Save below would write
  // over a file the user may want back, so it is moved first, and a failed move ends the attempt
  // before that Save.
  if (err.Errno() != ENOENT) {
    auto kept = keepDamaged(path, clock);
    if (!kept) return base::Fail(kept.error());
    mainLogger().Warnf("Could not load {}: {}; kept it as {} and loaded {} instead", path, err,
                       *kept, xmlCounterpart(path));
  }
  (void)(*fb)->Save();
  return fb;
}

}  // namespace

base::Result<std::unique_ptr<config::Wrapper>> loadConfigFallback(const std::string& path,
                                                                  const protocol::DeviceID& myID) {
  // The text names path and not the XML file; the counterpart's own error travels as the cause,
  // where loadWithFallback looks for it.
  auto invalid = [&](base::Error cause) {
    return base::Fail(base::NewErrorWithCause(
        fmt::format("[{}] is not a valid fallback config file", path), std::move(cause)));
  };
  if (!path.ends_with(".dat")) return invalid({});
  const auto& l = mainLogger();
  const std::string xmlPath = xmlCounterpart(path);
  l.Debugf("load config [{}] attempt load [{}]", path, xmlPath);
  auto w = config::Load(xmlPath, myID);
  if (!w) {
    l.Debugf("load config \u3010{}][{}]", xmlPath, w.error());
    return invalid(w.error());
  }
  l.Debugf("convert [{}] -> [{}]", xmlPath, path);
  // Bound to the ".dat" path, so later saves go there and leave the XML file as it was.
  return config::Wrap(path, (*w)->RawCopy());
}

base::Result<std::unique_ptr<config::Wrapper>> loadConfigAtStartup(const std::string& path,
                                                                   const protocol::DeviceID& myID,
                                                                   base::Clock& clock) {
  base::Error xmlErr;
  auto w = loadWithFallback(path, myID, clock, &xmlErr);
  if (!w) {
    const base::Error err = w.error();
    // Must come before the plain ENOENT case, which would otherwise save defaults at path, and the
    // next start would load those and never reach the XML file.
    if (err.Errno() == ENOENT && xmlErr) {
      // Only the XML file is there: a first configuration would silently
      // take the place of the user's.
      return base::Fail(base::Wrap(xmlErr, "Failed to load config"));
    }
    if (err.Errno() == ENOENT) {
      auto d = defaultConfig(path, myID);
      if (!d) return d;
      (void)(*d)->Save();
      mainLogger().Infof("Default config saved. Edit {} to taste or use the GUI", path);
      w = std::move(d);
    } else if (base::Is(err, base::ErrUnexpectedEOF)) {
      return base::Fail(base::NewErrorWithCause(
          "Failed to load config: unexpected end of file. Truncated or empty configuration?", err));
    } else {
      return base::Fail(base::Wrap(err, "Failed to load config"));
    }
  }
  // Compares the version the document was read with. Any difference leads to an archive and a new
  // save; a first configuration already counts as current and passes by.
  if ((*w)->RawCopy().OriginalVersion != config::CurrentVersion) {
    if (auto err = archiveAndSaveConfig(**w)) return base::Fail(base::Wrap(err, "Config archive"));
  }
  return w;
}

std::pair<std::unique_ptr<config::Wrapper>, base::Error> loadOrDefaultConfig(
    const std::string& path, const protocol::DeviceID& myID) {
  base::Error xmlErr;
  auto w = loadWithFallback(path, myID, base::RealClock(), &xmlErr);
  if (w) return {std::move(*w), base::Error()};
  auto d = defaultConfig(path, myID);
  if (!d) return {nullptr, d.error()};
  // Wrapper and error are both set here, so a non-null wrapper does not mean that the user's
  // configuration was loaded.
  return {std::move(*d), w.error()};
}

base::Error archiveAndSaveConfig(const config::Wrapper& w) {
  const std::string archive = fmt::format("{}.v{}", w.ConfigPath(), w.RawCopy().OriginalVersion);
  mainLogger().Infoln("Archiving a copy of old config file format at:", archive);
  // The copy has to come first because Save writes to the same path. If it fails, the function
  // returns without saving and the old file stays in place.
  if (auto err = copyFile(w.ConfigPath(), archive)) return err;
  return w.Save();
}

base::Error copyFile(const std::string& src, const std::string& dst) {
  // The source is read in full before dst is opened, so a missing source leaves dst untouched.
  auto data = util::ReadFile(src);
  if (!data) return data.error();
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::SysError("open " + dst, errno);
  base::Error err;
  // An existing file keeps its mode through O_TRUNC; the copy holds secrets.
  if (::fchmod(fd, 0600) != 0) err = base::SysError("chmod " + dst, errno);
  if (!err) err = base::Wrap(writeAll(fd, *data), "write " + dst);
  // Some file systems report a failed write only at close. It counts as the result only when no
  // earlier step failed, so the first error wins.
  if (::close(fd) != 0 && !err) err = base::SysError("close " + dst, errno);
  // A partial copy must not be left to pass for a complete archive.
  if (err) ::unlink(dst.c_str());
  return err;
}

base::Result<std::unique_ptr<config::Wrapper>> defaultConfig(const std::string& path,
                                                             const protocol::DeviceID& myID) {
  return defaultConfigOnPorts(path, myID, kDefaultGUIPort, config::DefaultTCPPort);
}

base::Result<std::unique_ptr<config::Wrapper>> defaultConfigOnPorts(const std::string& path,
                                                                    const protocol::DeviceID& myID,
                                                                    int guiPort, int bepPort) {
  mainLogger().Infoln(
      "We will skip creation of a default folder on first start since the proper envvar is set");
  config::Configuration cfg = config::New(myID);

  config::DeviceConfiguration self;
  self.DeviceID = myID;
  self.Name = osutil::Hostname();
  self.Addresses = std::vector<std::string>{"dynamic"};
  self.AllowedNetworks = std::vector<std::string>{};
  cfg.Devices = std::vector<config::DeviceConfiguration>{std::move(self)};

  auto gui = getFreePort("127.0.0.1", {guiPort});
  if (!gui) return base::Fail(base::Wrap(gui.error(), "get free port (GUI)"));
  cfg.GUI.RawAddress = joinHostPort("127.0.0.1", *gui);

  auto bep = getFreePort("0.0.0.0", {bepPort});
  if (!bep) return base::Fail(base::Wrap(bep.error(), "get free port (BEP)"));
  if (*bep == bepPort) {
    cfg.Options.ListenAddresses = std::vector<std::string>{"default"};
  } else {
    cfg.Options.ListenAddresses =
        std::vector<std::string>{util::Address("tcp", joinHostPort("0.0.0.0", *bep)),
                                 std::string(config::kDefaultRelayPool)};
  }
  return config::Wrap(path, std::move(cfg));
}

base::Result<int> getFreePort(std::string_view host, std::initializer_list<int> ports) {
  for (int port : ports) {
    if (auto ln = net::Listen("tcp", joinHostPort(host, port))) {
      (*ln)->Close();
      return port;
    }
  }
  // Port 0 lets the system pick a free port, which the listener then reports. An unusable host
  // fails here too, and this error is the one returned.
  auto ln = net::Listen("tcp", joinHostPort(host, 0));
  if (!ln) return base::Fail(ln.error());
  const int port = (*ln)->Port();
  (*ln)->Close();
  return port;
}

}  // namespace tw::tarnwick
