/*
 * Turns an item's name into its temporary path by hashing the name, and recognises such paths by
 * shape alone, without knowing the name.
 */
#include "model/tempname.h"

#include <openssl/evp.h>

#include "base/error.h"

namespace tw::model {

namespace {

constexpr std::string_view kTempDir = ".tarnwick/";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kDigestHexLen = 32;

}  // namespace

std::string TempName(std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(name.data(), name.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    base::Bug("MD5 digest failed");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(kTempDir);
  for (unsigned int i = 0; i < len; i++) {
    // High half first, so the byte D4 is written as "D4".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  out += kTempSuffix;
  return out;
}

bool IsTempName(std::string_view path) {
  // Exactly 10 + 32 + 4 = 46 characters, which also keeps the substr below within the path.
  if (path.size() != kTempDir.size() + kDigestHexLen + kTempSuffix.size()) return false;
  if (!path.starts_with(kTempDir) || !path.ends_with(kTempSuffix)) return false;
  for (char c : path.substr(kTempDir.size(), kDigestHexLen)) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace tw::model
