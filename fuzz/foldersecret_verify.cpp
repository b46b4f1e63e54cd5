// Records of a folder shared by a version-3 secret carry a signature that
// every receiver checks with the secret's public key before it keeps the
// record. Whatever a peer puts into the record and its signature, checking
// fails cleanly, and a signature that verifies stops verifying once a byte
// of the record changes; a record signed with the read-write key verifies
// with the read-only one. The record's encoding without its signature
// stands for the bytes that are signed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foldersecret/secret.h"
#include "foldersecret/secret_v3.h"
#include "protocol/bep.h"

using namespace tw;

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  protocol::FileInfo f;
  if (f.Unmarshal({data, size})) return 0;
  const std::vector<uint8_t> sign = std::move(f.Signature.Sign);
  f.Signature = {};
  auto signedBytes = f.Marshal();
  check(signedBytes.has_value());

  std::vector<uint8_t> changed = *signedBytes;
  changed[size % changed.size()] ^= 0x01;

  auto peer = keys().readOnly->Verify(*signedBytes, sign);
  if (peer && *peer) {
    auto again = keys().readOnly->Verify(changed, sign);
    check(again.has_value() && !*again);
  }

  auto ours = keys().readWrite->Sign(*signedBytes);
  check(ours.has_value());
  auto ok = keys().readOnly->Verify(*signedBytes, *ours);
  check(ok.has_value() && *ok);
  auto bad = keys().readOnly->Verify(changed, *ours);
  check(bad.has_value() && !*bad);
  // The read-only key cannot sign.
  check(!keys().readOnly->Sign(*signedBytes).has_value());
  return 0;
}
