// Helpers shared by the configuration's tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base32.h"
#include "config/config.h"
#include "foldersecret/secret.h"

namespace tw::config::testutil {

using Strings = std::vector<std::string>;

// A device ID whose first byte is `first` and whose other bytes are `fill`.
inline protocol::DeviceID idOf(uint8_t first, uint8_t fill = 0) {
  std::array<uint8_t, 32> b{};
  b.fill(fill);
  b[0] = first;
  return protocol::DeviceID(b);
}

// The device whose configuration the tests build.
inline const protocol::DeviceID kMe = idOf(0x10);

inline DeviceConfiguration device(protocol::DeviceID id, std::string name = "") {
  DeviceConfiguration d;
  d.DeviceID = id;
  d.Name = std::move(name);
  return d;
}

inline FolderConfiguration folder(std::string id, std::string path = "") {
  FolderConfiguration f;
  f.ID = std::move(id);
  f.Path = std::move(path);
  return f;
}

// A fixed read-write version-2 secret text (key material without check
// characters).
inline std::string v2ReadWriteSecret() {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<uint8_t>(0xF0 - i * 5);
  std::string b32 = base::Base32Encode(s);
  return "A2" + b32.substr(0, b32.find('='));
}

// A new read-write version-3 secret text.
inline std::string v3ReadWriteSecret() { return foldersecret::NewSecretKey()->String(); }

inline std::string readSecretOf(const std::string& secret) {
  return *(*foldersecret::FromString(secret))->ReadSecret();
}

// The document without its cached filesystems, which are made anew by every
// read and so never compare equal.
inline Configuration withoutFilesystems(Configuration c) {
  if (c.Folders) {
    for (auto& f : *c.Folders) f.cachedFilesystem.reset();
  }
  return c;
}

}  // namespace tw::config::testutil
