// Records of a folder shared by a version-3 secret are signed by the devices
// that hold the read-write secret, and every receiver keeps only those whose
// signature verifies. The input is a peer's index message. Whatever its
// records and signatures hold, checking fails cleanly and keeps only some of
// them; a record that passes stops passing once a signed field changes; and
// the records signed with the read-write key all pass with the read-only
// key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "foldersecret/secret.h"
#include "foldersecret/secret_v3.h"
#include "logger/logger.h"
#include "model/signatures.h"
#include "protocol/bep.h"

using namespace tw;

namespace {

// Each record costs a signature check; a few show everything a check does.
constexpr size_t kMaxRecords = 4;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Keys {
  foldersecret::SecretKey readWrite, readOnly;
};

const Keys& keys() {
  static const Keys k = [] {
    const std::vector<uint8_t> seed(32, 0x33);
    auto rw = foldersecret::newSecretV3FromSeed(seed);
    check(rw.has_value());
    auto ro = foldersecret::FromString(*(*rw)->ReadSecret());
    check(ro.has_value());
    return Keys{*rw, *ro};
  }();
  return k;
}

std::vector<protocol::FileInfo> checked(std::vector<protocol::FileInfo> files) {
  return model::checkFiles(*keys().readOnly, "fuzz", protocol::DeviceID(), std::move(files));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::DefaultLogger().SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  protocol::Index index;
  if (index.Unmarshal({data, size})) return 0;
  std::vector<protocol::FileInfo>& files = index.Files;
  files.resize(std::min(files.size(), kMaxRecords));

  const auto kept = checked(files);
  check(kept.size() <= files.size());
  for (const protocol::FileInfo& f : kept) {
    check(std::find(files.begin(), files.end(), f) != files.end());
    protocol::FileInfo changed = f;
    changed.ModifiedNs ^= 1;
    check(checked({changed}).empty());
  }

  model::signFiles(*keys().readWrite, "fuzz", files);
  check(checked(files).size() == files.size());
  return 0;
}
