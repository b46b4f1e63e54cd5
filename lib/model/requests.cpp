// Serving block requests: whether a peer may read the range, reading it
// from the temporary or the real file, checking it against the hashes the
// peer expects, and invalidating and rescanning a file whose data no
// longer matches the local index. Also the local and global record of one
// file for runners, walker and REST.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/quote.h"
#include "db/set.h"
#include "fs/tempname.h"
#include "fs/util.h"
#include "model/debug.h"
#include "model/model.h"
#include "model/tempname.h"
#include "osutil/traversessymlink.h"
#include "scanner/blocks.h"

namespace tw::model {

namespace {

// The largest buffer a peer may make us fill, whatever the connection
// already checked: the largest block size.
constexpr size_t kMaxServedBytes = protocol::kMaxRequestSize;

// "not a regular file": the name led to a symbolic link, a directory or a
// special file when it was opened.
const base::Error errNotRegularFile = base::NewError("not a regular file");

std::string hexOf(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (auto c : b) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

// Fills buf from the regular file at name, from offset on. The last element
// is opened without following a symbolic link (and without waiting on a
// pipe), and the open descriptor must be a regular file, so an entry
// swapped in after the caller's checks is never read through.
base::Error readOffsetIntoBuf(fs::Filesystem& fsys, const std::string& name, int64_t offset,
                              std::span<uint8_t> buf) {
  auto fd = fsys.OpenFile(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!fd) {
    l().Debugln("readOffsetIntoBuf.Open", name, fd.error());
    if (fd.error().Errno() == ELOOP) return base::Wrap(errNotRegularFile, name);
    return fd.error();
  }
  auto& file = **fd;
  auto result = [&]() -> base::Error {
    auto info = file.Stat();
    if (!info) return info.error();
    if (!(*info)->IsRegular()) return base::Wrap(errNotRegularFile, name);
    auto n = file.ReadAt(buf, offset);
    if (!n) return n.error();
    if (*n < buf.size()) return base::ErrUnexpectedEOF;
    return base::Error();
  }();
  (void)file.Close();
  if (result) l().Debugln("readOffsetIntoBuf.ReadAt", name, result);
  return result;
}

}  // namespace

base::Error Model::Request(const protocol::DeviceID& device, const std::string& folderName,
                           const std::string& rawName, int64_t offset,
                           std::span<const uint8_t> hash, uint32_t weakHash, bool fromTemporary,
                           std::span<uint8_t> buf) {
  if (offset < 0) return protocol::ErrInvalid;
  if (buf.size() > kMaxServedBytes) return protocol::ErrInvalid;
  const std::string folder = translateFolderIDReceive(folderName);
  const std::string logFolder = base::Quote(folderLogName(folder));

  auto canon = fs::Canonicalize(rawName);
  if (!canon) {
    l().Debugf("Request from {} in folder {} for invalid file name {}: {}", device.String(),
               logFolder, base::Quote(rawName), canon.error());
    return protocol::ErrInvalid;
  }
  const std::string& name = *canon;

  config::FolderConfiguration cfg;
  std::shared_ptr<ignore::Matcher> ignores;
  {
    readLock g(fmut_);
    if (auto it = folderCfgs_.find(folder); it != folderCfgs_.end()) cfg = it->second;
    if (auto it = folderIgnores_.find(folder); it != folderIgnores_.end()) ignores = it->second;
  }
  if (cfg.Paused) {
    l().Debugf("Request from {} for file {} in paused folder {}", device.String(), name, logFolder);
    return protocol::ErrInvalid;
  }
  if (!folderSharedWith(folder, device)) {
    if (firstUnsharedRequest(device)) {
      l().Infof("Request from {} for file {} in unshared folder {}", device.String(), name,
                logFolder);
    } else {
      l().Debugf("Request from {} for file {} in unshared folder {}", device.String(), name,
                 logFolder);
    }
    return protocol::ErrNoSuchFile;
  }

  const size_t size = buf.size();
  if (device != protocol::LocalDeviceID) {
    l().Debugf("{} REQ(in): {}: {} / {} o={} s={} t={}", String(), device.String(), logFolder,
               base::Quote(name), offset, size, fromTemporary);
  }
  if (fs::IsInternal(name)) {
    l().Debugf("{} REQ(in) for internal file: {}: {} / {} o={} s={}", String(), device.String(),
               logFolder, base::Quote(name), offset, size);
    return protocol::ErrNoSuchFile;
  }
  if (ignores && ignores->Match(name).IsIgnored()) {
    l().Debugf("{} REQ(in) for ignored file: {}: {} / {} o={} s={}", String(), device.String(),
               logFolder, base::Quote(name), offset, size);
    return protocol::ErrNoSuchFile;
  }
  auto fsys = cfg.Filesystem();
  if (!fsys) return protocol::ErrNoSuchFile;  // a folder without a path has nothing to serve
  if (auto err = osutil::TraversesSymlink(*fsys, fs::dirName(name))) {
    l().Debugf("{} REQ(in) traversal check: {} - {}: {} / {} o={} s={}", String(), err,
               device.String(), logFolder, base::Quote(name), offset, size);
    return protocol::ErrNoSuchFile;
  }

  // A block of a file still being pulled, when the peer asks for that.
  if (fromTemporary && !cfg.DisableTempIndexes) {
    const std::string tempName = TempName(name);
    auto info = fsys->Lstat(tempName);
    if (!info || !(*info)->IsRegular()) return protocol::ErrNoSuchFile;
    if (!readOffsetIntoBuf(*fsys, tempName, offset, buf) &&
        scanner::Validate(buf, hash, weakHash)) {
      folderStatRef(folder)->AddOutgoing(static_cast<int64_t>(size));
      return {};
    }
    // Otherwise the real file may hold it.
  }

  auto info = fsys->Lstat(name);
  if (!info || !(*info)->IsRegular()) return protocol::ErrNoSuchFile;
  if (auto err = readOffsetIntoBuf(*fsys, name, offset, buf)) {
    if (fs::IsNotExist(err) || base::Is(err, errNotRegularFile)) return protocol::ErrNoSuchFile;
    return protocol::ErrGeneric;
  }
  if (scanner::Validate(buf, hash, weakHash)) {
    folderStatRef(folder)->AddOutgoing(static_cast<int64_t>(size));
    return {};
  }
  // Empty data has no block index; there is nothing to recheck.
  if (size > 0) {
    recheckFile(device, folder, name, static_cast<size_t>(offset / static_cast<int64_t>(size)),
                hash);
  }
  return protocol::ErrNoSuchFile;
}

void Model::recheckFile(const protocol::DeviceID& device, const std::string& folder,
                        const std::string& name, size_t blockIndex, std::span<const uint8_t> hash) {
  const std::string prefix = fmt::format("{} recheckFile: {}: {} / {}", String(), device.String(),
                                         base::Quote(folderLogName(folder)), base::Quote(name));
  auto cf = CurrentFolderFile(folder, name);
  if (!cf) {
    l().Debugf("{}: no current file", prefix);
    return;
  }
  if (cf->IsDeleted() || cf->IsInvalid() || cf->IsSymlink() || cf->IsDirectory()) {
    l().Debugf("{}: not a regular file", prefix);
    return;
  }
  if (blockIndex >= cf->Blocks.size()) {
    l().Debugf("{} i={}: block index too far", prefix, blockIndex);
    return;
  }
  const auto& have = cf->Blocks[blockIndex].Hash;
  if (!std::equal(have.begin(), have.end(), hash.begin(), hash.end())) {
    l().Debugf("{} i={}: hash mismatch {} != {}", prefix, blockIndex, hexOf(have), hexOf(hash));
    return;
  }

  // The index promised data the disk no longer has: withdraw the record
  // until the rescan has hashed the file anew. A record stored since it
  // was read (a pull that just put a new version in place) is newer than
  // what the peer asked for and stays.
  auto set = folderFiles(folder);
  if (!set) return;
  const int64_t sequence = cf->Sequence;
  cf->Invalidate(shortID_);
  std::vector<protocol::FileInfo> files{std::move(*cf)};
  updateLocalsSignature(folder, files);
  if (!set->UpdateLocalIfSequence(files.front(), sequence)) {
    l().Debugf("{}: changed meanwhile", prefix);
    return;
  }
  announceScanned(folder, files, set->Sequence(protocol::LocalDeviceID));
  if (auto err = ScanFolderSubdirs(folder, {name})) {
    l().Debugf("{} rescan: {}", prefix, err);
  } else {
    l().Debugf("{}", prefix);
  }
}

std::optional<protocol::FileInfo> Model::CurrentFolderFile(const std::string& folder,
                                                           const std::string& name) {
  auto set = folderFiles(folder);
  if (!set) return std::nullopt;
  return set->Get(protocol::LocalDeviceID, name);
}

std::optional<protocol::FileInfo> Model::CurrentGlobalFile(const std::string& folder,
                                                           const std::string& name) {
  auto set = folderFiles(folder);
  if (!set) return std::nullopt;
  return set->GetGlobal(name);
}

}  // namespace tw::model
