/*
 * Turns a release or a URL into an installed program file. Both public entry points run under
 * locked, which takes the upgrade flag and finds the program path, and then go on to upgradeToURL.
 * From there the archive is fetched into memory, its program entry is written to a temporary file
 * in the program's own directory, and that file is made executable only after its signature
 * verified. The last steps move the old program aside and rename the new one over it, so the order
 * of calls decides what a crash or a failure leaves behind. Changes to files that already exist go
 * through ReplaceOps, while the temporary file is created and filled directly.
 */
#include "upgrade/upgrade_supported.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

#include "base/quote.h"
#include "signature/signature.h"
#include "upgrade/debug.h"

namespace tw::upgrade {

// This is the default of Options::publicKeyPEM. The extern declaration in the header gives the
// constant external linkage; without it a const at namespace scope would be local to this file.
const std::string_view kSigningKey = R"(-----BEGIN PUBLIC KEY-----
MIGbMBAGByqGSM49AgEGBSuBBAAjA4GGAAQBYE0f6bstXuH4+Qw1Vhz91xoNpHmV
kVqPlBR4zZFOp6SzdgbSDvV+Yy48AQCpYE2qelhr9UhfnDOyEyKJZFrxd48B9sCm
9wRwcZiFig+EoEwYa/xowXTtRQnePwFGrVPfxYPLaga1/tSIbehfzEmp5LIVlLhw
/LNMFhaW1nOcNKEYk6I=
-----END PUBLIC KEY-----
)";

namespace {

const base::Error ErrNoUpgradeFound = base::NewError("no upgrade found");
const base::Error ErrNoSignatureFound = base::NewError("no signature found");

// A file descriptor closed when it goes.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the failure.
  base::Error Close(const std::string& path) {
    // The member is emptied before closing, so the destructor does not close the same number
    // again, even after a failure. By then another thread may have been given that number for a
    // file of its own.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return base::SysError("close " + path, errno);
    return {};
  }

 private:
  int fd_;
};

base::Error writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    // write may take fewer bytes than offered, so the loop moves on by what was taken. A signal
    // that arrives before anything is written gives EINTR and the same piece is offered again.
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::SysError("write " + path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

class realReplaceOps final : public ReplaceOps {
 public:
  base::Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return base::SysError("remove " + path, errno);
    return {};
  }
  base::Error Link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return base::SysError("link " + to, errno);
    return {};
  }
  base::Error Copy(const std::string& from, const std::string& to) override {
    fdCloser in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return base::SysError("open " + from, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return base::SysError("stat " + from, errno);
    // With O_EXCL an existing target is an error, which is why upgradeToURL removes the old ".old"
    // first. That error returns before the unlink below, so a file this call did not create is not
    // deleted.
    fdCloser out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (out.get() < 0) return base::SysError("create " + to, errno);
    base::Error err = copyData(in.get(), out.get(), to);
    // Each step runs only if the ones before it worked, and the first error is the one reported.
    // The unlink then takes away a partial copy, so it cannot be mistaken for a complete previous
    // program.
    if (!err && ::fsync(out.get()) != 0) err = base::SysError("sync " + to, errno);
    if (!err) err = out.Close(to);
    if (err) ::unlink(to.c_str());
    return err;
  }
  base::Error Chmod(const std::string& path, mode_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) return base::SysError("chmod " + path, errno);
    return {};
  }
  base::Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return base::SysError("rename " + to, errno);
    return {};
  }
  base::Error SyncDir(const std::string& dir) override {
    fdCloser fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return base::SysError("open " + dir, errno);
    // Syncing a file does not cover its directory entry; the directory needs its own fsync for a
    // rename to last through a power loss.
    if (::fsync(fd.get()) != 0) return base::SysError("sync " + dir, errno);
    return {};
  }

 private:
  static base::Error copyData(int in, int out, const std::string& to) {
    std::array<char, 64 * 1024> buf;
    for (;;) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::SysError("read", errno);
      if (n == 0) return {};
      if (auto err = writeAll(out, buf.data(), static_cast<size_t>(n), to)) return err;
    }
  }
};

// "/opt/bin/tarnwick" gives "/opt/bin", "/tarnwick" gives "/", and a bare "tarnwick" gives ".".
// The root case is separate because cutting at position 0 would leave an empty string.
std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The program file of an archive: "tarnwick" or "tarnwick.exe" at the top
// level or one directory below it.
bool isProgramEntry(std::string_view name) {
  const std::string_view base = BaseName(name);
  if (base != "tarnwick" && base != "tarnwick.exe") return false;
  // For "a/tarnwick" dir is "a/", whose first slash at 1 is also its last character, so it counts.
  // For "a/b/tarnwick" dir is "a/b/", where the first slash is at 1 but the last character at 3,
  // so it does not.
  const std::string_view dir = name.substr(0, name.size() - base.size());
  // dir is "" or "something/"; a further "/" puts the file deeper down.
  return dir.empty() || dir.find('/') == dir.size() - 1;
}

// Reads from a file descriptor, after a fixed prefix.
class prefixedFileReader final : public base::Reader {
 public:
  prefixedFileReader(std::string prefix, int fd) : prefix_(std::move(prefix)), fd_(fd) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // One call returns either prefix bytes or file bytes, not a mix. A prefix of 20 bytes read
    // through a buffer of 8 comes out as 8, 8 and 4, and the next call starts on the file.
    if (off_ < prefix_.size()) {
      const size_t n = std::min(buf.size(), prefix_.size() - off_);
      std::copy_n(prefix_.data() + off_, n, buf.data());
      off_ += n;
      return n;
    }
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::SysError("read", errno));
      // The end is reported as ErrEOF and not as a count of zero, which is what read itself gives.
      if (n == 0) return base::Fail(base::ErrEOF);
      return static_cast<size_t>(n);
    }
  }

 private:
  const std::string prefix_;
  size_t off_ = 0;
  const int fd_;
};

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

base::Error archiveError(archive* a, std::string_view doing) {
  // libarchive returns null when it has recorded no message, and building a string from null is
  // undefined.
  const char* text = archive_error_string(a);
  return base::NewError(std::string(doing) + ": " + (text != nullptr ? text : "damaged archive"));
}

// writeBinary: the entry's first kMaxArchiveBytes in a new file of the
// directory, created exclusively with mode 0600 (it becomes executable only
// once its signature checked out) and synced.
base::Result<std::string> writeBinary(const std::string& dir, archive* a) {
  // mkostemp overwrites the six X in place, so path holds the real name afterwards and must not be
  // const. The file has to lie in the program's directory because rename does not work across
  // filesystems.
  std::string path = dir + "/tarnwickXXXXXX";
  fdCloser fd(::mkostemp(path.data(), O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::SysError("create temporary file in " + dir, errno));
  auto fail = [&](base::Error err) {
    ::unlink(path.c_str());
    return base::Fail(std::move(err));
  };
  std::array<char, 64 * 1024> buf;
  size_t total = 0;
  while (total < kMaxArchiveBytes) {
    const la_ssize_t n =
        archive_read_data(a, buf.data(), std::min(buf.size(), kMaxArchiveBytes - total));
    if (n < 0) return fail(archiveError(a, "reading program file"));
    if (n == 0) break;
    if (auto err = writeAll(fd.get(), buf.data(), static_cast<size_t>(n), path)) return fail(err);
    total += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(base::SysError("sync " + path, errno));
  // Closing by hand brings out an error that the destructor would swallow.
  if (auto err = fd.Close(path)) return fail(err);
  return path;
}

base::Result<std::string> readSignature(archive* a) {
  // The buffer starts at the full limit and is cut to the bytes read. An entry that has more fills
  // it and the loop ends there, without an error.
  std::string sig(kMaxSignatureBytes, '\0');
  size_t total = 0;
  while (total < sig.size()) {
    const la_ssize_t n = archive_read_data(a, sig.data() + total, sig.size() - total);
    if (n < 0) return base::Fail(archiveError(a, "reading signature"));
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  sig.resize(total);
  return sig;
}

}  // namespace

ReplaceOps& RealReplaceOps() {
  // Initialising a local static is thread-safe, and since the object is never deleted, pointers to
  // it stay valid while other statics are destroyed at exit.
  static realReplaceOps* ops = new realReplaceOps;
  return *ops;
}

base::Result<std::string> OwnExecutable() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero; the byte held back leaves room for the one written below.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::Fail(base::SysError("finding the program file", errno));
  buf[n] = '\0';
  char resolved[PATH_MAX];
  if (::realpath(buf, resolved) == nullptr) {
    return base::Fail(base::SysError("finding the program file", errno));
  }
  return std::string(resolved);
}

Installer::Installer(Fetcher& f, Options o) : f_(f), o_(std::move(o)) {}

base::Error Installer::locked(
    const std::function<base::Error(const std::string& programPath)>& fn) {
  bool expected = false;
  // Of several callers only one can change false to true. The others return at once and do not
  // wait, and they leave the flag alone because it is not theirs.
  if (!taken_.compare_exchange_strong(expected, true)) return ErrUpgradeInProgress;
  base::Error err;
  // Failing to find the program path counts as a failed installation, so it too gives the lock
  // back.
  if (auto path = o_.programPath(); !path) {
    err = path.error();
  } else {
    err = fn(*path);
  }
  // A successful installation keeps the lock: the next one would replace
  // the program the restart is about to start.
  if (err) taken_.store(false);
  return err;
}

base::Error Installer::To(const Release& rel) {
  return locked([&](const std::string& programPath) -> base::Error {
    const std::string prefix = AssetPrefix(rel.Tag);
    for (const auto& asset : rel.Assets) {
      const std::string_view name = BaseName(asset.Name);
      l().Debugln("considering release", name);
      // The prefix ends in a dot, so tag v1.3.0 does not take an asset named for v1.3.0-rc.1. The
      // first match decides: if its installation fails, later assets are not tried.
      if (name.starts_with(prefix)) return upgradeToURL(name, programPath, asset.URL);
    }
    return ErrNoReleaseDownload;
  });
}

base::Error Installer::ToURL(const std::string& url) {
  return locked([&](const std::string& programPath) {
    return upgradeToURL(BaseName(url), programPath, url);
  });
}

// The program path always holds a complete program: the previous one
// reaches ".old" by a hard link (or a copy), then one rename puts the new
// one in place. A failed rename leaves the program path as it was.
base::Error Installer::upgradeToURL(std::string_view archiveName, const std::string& programPath,
                                    const std::string& url) {
  const std::string dir = dirOf(programPath);
  auto fresh = readRelease(archiveName, dir, url);
  if (!fresh) return fresh.error();
  // From here on the verified temporary file exists, and each error return has to remove it. The
  // ".old" file is left in place.
  auto discard = [&](base::Error err) {
    (void)o_.ops->Remove(*fresh);
    return err;
  };
  // The result is ignored because there is usually nothing to remove on a first upgrade. If an
  // existing file could not be removed, Link and then Copy fail on it, since neither overwrites
  // its target.
  const std::string old = programPath + ".old";
  (void)o_.ops->Remove(old);
  if (auto err = o_.ops->Link(programPath, old)) {
    l().Debugln("linking previous program failed, copying:", err);
    if (auto cerr = o_.ops->Copy(programPath, old)) return discard(cerr);
  }
  if (auto err = o_.ops->Rename(*fresh, programPath)) return discard(err);
  // The new program is already in place, so a failed sync is only logged. Returning it would free
  // the lock and report a failure for an installation that happened.
  if (auto err = o_.ops->SyncDir(dir)) l().Warnln("Upgrade: syncing", dir + ":", err);
  return {};
}

base::Result<std::string> Installer::readRelease(std::string_view archiveName,
                                                 const std::string& dir, const std::string& url) {
  l().Debugf("loading {}", base::Quote(url));
  // The status is not looked at here. An HTML error page goes on to readTarGz like any body and is
  // refused there by its first two bytes.
  auto resp = f_.Get(
      url, {{"Accept", "application/octet-stream"}, {"User-Agent", UserAgent(o_.runningVersion)}},
      kMaxArchiveBytes);
  if (!resp) return base::Fail(resp.error());
  return readTarGz(archiveName, dir, resp->body);
}

base::Result<std::string> Installer::readTarGz(std::string_view archiveName, const std::string& dir,
                                               std::string_view data) {
  // Only gzip-compressed tar: the reader would take a plain tar as well.
  if (data.size() < 2 || static_cast<uint8_t>(data[0]) != 0x1f ||
      static_cast<uint8_t>(data[1]) != 0x8b) {
    return base::Fail(base::NewError("gzip: invalid header"));
  }
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // libarchive reads straight from this memory without copying it, so data must live as long as
  // the reader. The response in readRelease outlives this call.
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return base::Fail(archiveError(a.get(), "gzip"));
  }

  std::string program;  // path of the extracted program file
  std::string sig;
  bool haveSig = false;
  // Covers errors both before and after extraction: program is empty until a file has been
  // written, and then names the one file to remove.
  auto fail = [&](base::Error err) {
    if (!program.empty()) (void)o_.ops->Remove(program);
    return base::Fail(std::move(err));
  };
  // The search stops as soon as both parts are found. With program, program, signature the second
  // program wins; with program, signature, program the third entry is not read.
  for (int i = 0; i < kMaxArchiveEntries && (program.empty() || !haveSig); i++) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A warning still delivers a usable entry, so only worse results end the extraction.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archiveError(a.get(), "tar"));
    // An entry of any name that declares more than the limit ends the search instead of being
    // skipped. What was found before it is kept, so the error that follows depends on which part
    // is still lacking.
    if (archive_entry_size_is_set(e) &&
        archive_entry_size(e) > static_cast<la_int64_t>(kMaxArchiveBytes)) {
      break;
    }
    const char* rawName = archive_entry_pathname(e);
    const std::string name = rawName != nullptr ? rawName : "";
    l().Debugf("considering file {}", name);
    // The entry name only decides whether the data is wanted. The path written to is made by
    // writeBinary, so "../tarnwick" still lands in dir.
    if (isProgramEntry(name)) {
      l().Debugf("found upgrade binary {}", name);
      auto path = writeBinary(dir, a.get());
      if (!path) return fail(path.error());
      // Only the last program entry is checked and installed.
      if (!program.empty()) (void)o_.ops->Remove(program);
      program = std::move(*path);
    } else if (BaseName(name) == "release.sig") {
      l().Debugf("found signature {}", name);
      auto s = readSignature(a.get());
      if (!s) return fail(s.error());
      sig = std::move(*s);
      haveSig = true;
    }
  }
  if (program.empty()) return fail(ErrNoUpgradeFound);
  if (!haveSig) return fail(ErrNoSignatureFound);
  if (auto err = verifyUpgrade(archiveName, program, sig)) return fail(err);
  return program;
}

base::Error Installer::verifyUpgrade(std::string_view archiveName, const std::string& path,
                                     const std::string& sig) {
  l().Debugf("checking signature\n{}", sig);
  fdCloser fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::SysError("open " + path, errno);
  // The signed message is the archive name, a newline and the program's bytes. A signature made
  // for one asset name therefore does not fit another, even with the same program. The bytes are
  // read back from the file that will be installed.
  prefixedFileReader data(std::string(archiveName) + "\n", fd.get());
  if (auto err = signature::Verify(o_.publicKeyPEM, sig, data)) return err;
  // Must stay last: until here the file has mode 0600 and cannot be executed.
  return o_.ops->Chmod(path, 0755);
}

}  // namespace tw::upgrade
