/*
 * Recognizes the program's own names and builds temporary ones from the text of a path alone,
 * without looking at the disk.
 */
#include "fs/tempname.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/error.h"
#include "fs/util.h"

namespace tw::fs {

namespace {

std::string md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    base::Bug("MD5 digest failed");
  }
  std::string out;
  for (unsigned int i = 0; i < len; i++) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace

bool IsInternal(std::string_view path) {
  for (std::string_view p : kInternalPaths) {
    if (path == p) return true;
    // The "/" must follow the entry directly: ".tarnwickx" shares the prefix but is an ordinary
    // name.
    if (path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/') return true;
  }
  return false;
}

bool IsTemporary(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return path.starts_with(TempPrefix);
}

std::string TempNameWithPrefix(std::string_view name, std::string_view prefix) {
  size_t i = name.rfind('/');
  // The slash stays in the piece that is cleaned, so "/b" yields the directory "/" and not an
  // empty string, which would become ".".
  std::string dir = i == std::string_view::npos ? "." : cleanPath(name.substr(0, i + 1));
  std::string base(i == std::string_view::npos ? name : name.substr(i + 1));
  // The limit covers the base alone; prefix and suffix come on top. The digest takes the whole
  // name and is 32 characters long.
  if (base.size() > kMaxTempBaseBytes) base = md5Hex(name);
  std::string tbase = fmt::format("{}{}.tmp", prefix, base);
  // Cleaning drops the "./" put before a bare name and the double slash below the root.
  return cleanPath(dir + "/" + tbase);
}

}  // namespace tw::fs
