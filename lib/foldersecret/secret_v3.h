// Version-3 folder secrets: a secp256k1 key pair. The read-write text holds
// the private scalar, the read-only text the compressed public key; the
// folder hash is the double SHA-256 of the uncompressed public key. Internal
// to the component and its tests; everyone else goes through secret.h.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/io.h"
#include "foldersecret/secret.h"

namespace tw::foldersecret {

// Parses a version-3 text. A read-write text must decode to a valid private
// scalar (32 bytes, not zero, below the group order), else ErrInvalidKey.
base::Result<SecretKey> UnmarshalTextV3(std::string_view text);

// The BIP-32 master key of a seed: HMAC-SHA512 keyed "Bitcoin seed".
struct MasterKey {
  std::array<uint8_t, 32> privKey{};
  std::array<uint8_t, 32> chainCode{};
};
// Fails when the left half is not a usable private key (zero or not below
// the group order), as BIP-32 requires.
base::Result<MasterKey> bip32MasterKey(std::span<const uint8_t> seed);

// A read-write version-3 key made from the BIP-32 master key of `seed`.
base::Result<SecretKey> newSecretV3FromSeed(std::span<const uint8_t> seed);

// A fresh read-write version-3 key from a 32-byte seed read from `random`.
// A failed read, or a seed BIP-32 cannot use, ends the process: no weak
// key is ever handed out.
SecretKey NewSecretV3(base::Reader& random);

// The public key of a SEC 1 encoding (compressed, uncompressed or hybrid),
// returned in compressed form; fails on anything that is not a curve point.
base::Result<std::array<uint8_t, 33>> parsePublicKey(std::span<const uint8_t> encoded);

}  // namespace tw::foldersecret
