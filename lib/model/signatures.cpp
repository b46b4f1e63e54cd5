/*
 * Builds the byte string of a file record that gets signed, then signs or verifies records over it
 * with a folder's key. Signing, re-signing after a version merge and checking all go through
 * GetFileInfoSignagureByte, so a change to its output invalidates signatures already stored or
 * sent. The two Model methods look up the folder's key under smut_ and do the slow work after
 * releasing it; a folder without a signing key passes through untouched.
 */
#include "model/signatures.h"

#include "model/debug.h"
#include "model/model.h"

namespace tw::model {

namespace {

template <typename T>
void putBigEndian(pool::Buffer& b, T v) {
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  // shift has to be signed, because the loop ends when it drops to -8. An int32 of 500 comes out
  // as 00 00 01 F4.
  for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) {
    b.WriteByte(static_cast<uint8_t>(u >> shift));
  }
}

void putVarint(pool::Buffer& b, uint64_t v) {
  // Low seven bits first, with the top bit set while more follow: 300 gives AC (2C with the top
  // bit), then 02.
  while (v >= 0x80) {
    b.WriteByte(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  b.WriteByte(static_cast<uint8_t>(v));
}

size_t varintSize(uint64_t v) {
  // Starts at 1 because zero still takes a byte; must agree with putVarint, as the length prefix
  // is computed from it.
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

}  // namespace

pool::Buffer GetFileInfoSignagureByte(const protocol::FileInfo& file) {
  pool::Buffer b = pool::GetBuffer();
  b.WriteString(file.Name);
  putBigEndian<int64_t>(b, file.Size);
  putBigEndian<int32_t>(b, static_cast<int32_t>(file.Type));
  putBigEndian<int64_t>(b, file.ModifiedS);
  putBigEndian<int32_t>(b, file.ModifiedNs);
  b.WriteByte(file.Deleted ? 0x01 : 0x00);
  for (const auto& c : file.Version.Counters) {
    // The length goes ahead of the fields, so it is worked out first. ID 1 with value 300 gives (1
    // + 1) + (1 + 2) = 5.
    size_t len = 0;
    if (c.ID.value != 0) len += 1 + varintSize(c.ID.value);
    if (c.Value != 0) len += 1 + varintSize(c.Value);
    b.WriteByte(0x0A);
    putVarint(b, len);
    if (c.ID.value != 0) {
      b.WriteByte(0x08);
      putVarint(b, c.ID.value);
    }
    if (c.Value != 0) {
      b.WriteByte(0x10);
      putVarint(b, c.Value);
    }
  }
  for (const auto& block : file.Blocks) (void)b.Write(std::span<const uint8_t>(block.Hash));
  return b;
}

namespace {

void signFile(const foldersecret::SecretKeyIntf& key, std::string_view folderLogName,
              protocol::FileInfo& f) {
  pool::Buffer b = GetFileInfoSignagureByte(f);
  auto sig = key.Sign(b.Bytes());
  pool::PutBuffer(b);
  f.Signature.Version = 1;
  if (!sig) {
    l().Warnf("file signagure error {} file {} folder {}", sig.error(), f.Name, folderLogName);
    // A record signed anew may still carry the signature of its former content, which must not
    // stay beside changed fields.
    f.Signature.Sign.clear();
    return;
  }
  f.Signature.Sign = std::move(*sig);
}

}  // namespace

void signFiles(const foldersecret::SecretKeyIntf& key, std::string_view folderLogName,
               std::vector<protocol::FileInfo>& files) {
  for (auto& f : files) signFile(key, folderLogName, f);
}

void mergeVersion(const foldersecret::SecretKeyIntf* key, std::string_view folderLogName,
                  protocol::FileInfo& file, const protocol::Vector& had) {
  protocol::Vector merged = file.Version.Merge(had);
  // The signed bytes hold the counters as stored, so only the very same
  // counters leave the signature valid.
  if (merged.Counters == file.Version.Counters) return;
  if (key == nullptr || !key->Signature()) {
    file.Version = std::move(merged);
    return;
  }
  if (!key->Writeable()) return;
  // The new version has to be in place before signing, since signFile reads the counters from the
  // record itself.
  file.Version = std::move(merged);
  signFile(*key, folderLogName, file);
}

std::vector<protocol::FileInfo> checkFiles(const foldersecret::SecretKeyIntf& key,
                                           std::string_view folderLogName,
                                           const protocol::DeviceID& device,
                                           std::vector<protocol::FileInfo> files) {
  // Records before i have verified, those from i up to n are still unchecked, and those from n on
  // are given up.
  size_t n = files.size();
  size_t i = 0;
  while (i < n) {
    auto& f = files[i];
    pool::Buffer b = GetFileInfoSignagureByte(f);
    auto ok = key.Verify(b.Bytes(), f.Signature.Sign);
    pool::PutBuffer(b);
    if (!ok) {
      l().Warnf("verify file signagure error {} file {} folder {} on {}", ok.error(), f.Name,
                folderLogName, device.String());
    }
    // An error from Verify and a plain false both count as failure; only the error gets the extra
    // log line above.
    if (ok && *ok) {
      i++;
      continue;
    }
    l().Warnf("verify file signagure fails skip file {} folder {} on {}", f.Name, folderLogName,
              device.String());
    // i stays where it is, because the record moved in has not been checked yet.
    files[i] = std::move(files[n - 1]);
    n--;
  }
  files.resize(n);
  return files;
}

void Model::updateLocalsSignature(const std::string& folder,
                                  std::vector<protocol::FileInfo>& files) {
  foldersecret::SecretKey key;
  {
    readLock s(smut_);
    if (auto it = folderSecrets_.find(folder); it != folderSecrets_.end()) key = it->second;
  }
  if (!key || !key->Writeable() || !key->Signature()) return;
  signFiles(*key, folderLogName(folder), files);
}

std::vector<protocol::FileInfo> Model::checkFilesSignagure(const protocol::DeviceID& device,
                                                           const std::string& folder,
                                                           std::vector<protocol::FileInfo> files) {
  foldersecret::SecretKey key;
  {
    readLock s(smut_);
    if (auto it = folderSecrets_.find(folder); it != folderSecrets_.end()) key = it->second;
  }
  if (!key || !key->Signature()) return files;
  return checkFiles(*key, folderLogName(folder), device, std::move(files));
}

}  // namespace tw::model
