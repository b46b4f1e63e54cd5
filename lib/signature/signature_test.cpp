/*
 * Runs Verify on keys and signatures made afresh in each run, so the cases need no stored key
 * files. The table pairs one message with good, foreign and malformed inputs and expects success,
 * a fixed error or the start of an error's text. One good row is signed by the openssl command, so
 * that the signed form is not checked against the test's own signer alone. The second test covers
 * a data source that fails.
 */
#include "signature/signature.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/file_testing.h"
#include "exec/exec.h"
#include "fs/testing.h"
#include "signature/testing.h"

namespace tw::signature {
namespace {

using testing::KeyPair;
using testing::PEMEncode;

// Hands out the string in pieces no larger than the caller's buffer, then ErrEOF on each further
// read; an empty string gives ErrEOF at once.
class StringReader final : public base::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (off_ == s_.size()) return base::Fail(base::ErrEOF);
    const size_t n = std::min(buf.size(), s_.size() - off_);
    std::copy_n(s_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

using base::testing::readFile;

// A signature made by the openssl command over the 64 hexadecimal characters,
// the way a release is signed outside the program.
std::string signWithOpenSSLCommand(const KeyPair& key, std::string_view message) {
  fs::testutil::TempDir dir;
  dir.Write("key.pem", key.PrivatePEM());
  dir.Write("hash", testing::HexDigest(message));
  // With no digest option, pkeyutl takes the file's bytes as the hash value itself, which is the
  // form Verify checks.
  auto err = exec::Run({.args = {"openssl", "pkeyutl", "-sign", "-inkey", dir / "key.pem", "-in",
                                 dir / "hash", "-out", dir / "sig.der"}});
  if (err) ADD_FAILURE() << "openssl: " << err.Text();
  return PEMEncode("SIGNATURE", readFile(dir / "sig.der"));
}

TEST(VerifyTest, Table) {
  const KeyPair key;
  const KeyPair rsa("RSA");
  // The archive name leads the signed bytes, so a signature for the amd64 name must fail for the
  // arm64 one though the program bytes agree.
  const std::string message = "tarnwick-linux-amd64-v1.2.3.tar.gz\nprogram bytes";
  const std::string other = "tarnwick-linux-arm64-v1.2.3.tar.gz\nprogram bytes";
  const std::string good = key.Sign(message);
  const std::string der = key.SignRaw(testing::HexDigest(message));

  struct Case {
    const char* name;
    std::string publicKey;
    std::string signature;
    base::Error want;             // a fixed value, or success
    const char* wantPrefix = "";  // else the start of the error text
  };
  // The row with bytes after the sequence also uses the PEM type X, so it passes only while the
  // type is ignored too.
  const Case cases[] = {
      {"good", key.PublicPEM(), good, {}},
      {"openssl command over the hex text",
       key.PublicPEM(),
       signWithOpenSSLCommand(key, message),
       {}},
      {"over the raw digest bytes", key.PublicPEM(), key.SignDigestBytes(message),
       ErrIncorrectSignature},
      {"over another archive name", key.PublicPEM(), key.Sign(other), ErrIncorrectSignature},
      {"by another key", KeyPair().PublicPEM(), good, ErrIncorrectSignature},
      {"no PEM block", key.PublicPEM(), der, ErrUnsupportedSignatureFormat},
      {"empty PEM block", key.PublicPEM(), PEMEncode("SIGNATURE", ""),
       ErrUnsupportedSignatureFormat},
      {"garbage inside the block",
       key.PublicPEM(),
       PEMEncode("SIGNATURE", "not a sequence"),
       {},
       "decoding signature: "},
      {"bytes after the sequence", key.PublicPEM(), PEMEncode("X", der + "trailing junk"), {}},
      {"key without PEM", "MIGbMBAGByqGSM49AgEGBSuBBAAjA4GGAAQB", good, ErrUnsupportedKeyFormat},
      {"RSA key", rsa.PublicPEM(), good, ErrUnsupportedKeyFormat},
      {"garbage key block", PEMEncode("PUBLIC KEY", "junk"), good, {}, "parsing public key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One check uses a reader up, so each row gets its own.
    StringReader data(message);
    const base::Error err = Verify(c.publicKey, c.signature, data);
    // The prefix is tested first: rows that have one leave want empty, which would otherwise ask
    // for success.
    if (*c.wantPrefix != '\0') {
      EXPECT_TRUE(err.Text().starts_with(c.wantPrefix)) << err.Text();
    } else if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
}

TEST(VerifyTest, ReadFailureOfTheDataIsReturned) {
  struct failingReader final : base::Reader {
    base::Result<size_t> Read(std::span<uint8_t>) override {
      return base::Fail(base::NewError("disk on fire"));
    }
  } data;
  const KeyPair key;
  // The data is read only after key and signature have parsed, so both must be well formed for the
  // read failure to show.
  EXPECT_EQ(Verify(key.PublicPEM(), key.Sign(""), data).Text(), "disk on fire");
}

}  // namespace
}  // namespace tw::signature
