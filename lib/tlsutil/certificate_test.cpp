/*
 * Checks the making, saving and loading of certificate pairs against real files, with OpenSSL's
 * own parsers as the judge. Each test works in a new temporary directory, so pairs can go under
 * fixed names and be compared before and after a call. The checks cover the PEM blocks, the
 * decoded certificate fields, the error texts and what stays on disk after a failure, including a
 * process that ends between the two renames. The passphrase test swaps the process's standard
 * input for a pipe, so nothing else in the process may read it meanwhile.
 */
#include "tlsutil/certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "protocol/deviceid.h"
#include "tlsutil/internal.h"
#include "util/utils.h"

namespace tw::tlsutil {
namespace {

namespace fsys = std::filesystem;

class Certificates : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char d[] = "/tmp/tw-tlsutil-XXXXXX";
    ASSERT_NE(::mkdtemp(d), nullptr);
    dir_ = d;
  }
  // Runs after a failed assertion too, since that leaves only the test body.
  void TearDown() override { fsys::remove_all(dir_); }

  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // A missing or unreadable file reads as empty text. That lets a test compare a file that may not
  // exist with a string it never filled.
  std::string read(std::string_view name) const {
    auto s = util::ReadFile(path(name));
    return s ? *s : std::string();
  }

  std::string dir_;
};

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// d2i_X509 moves p as it reads, hence the local copy. Bytes that do not parse give a null pointer.
X509Ptr parse(const net::Certificate& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

// The DER bytes of the one PEM block in text, with its type.
std::pair<std::string, std::vector<uint8_t>> onlyBlock(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // On success OpenSSL allocates name, header and data, which are copied into out and then
  // released. Text without a block gives an empty pair, so the caller's check of the type fails.
  if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) return {};
  std::pair<std::string, std::vector<uint8_t>> out(name, std::vector<uint8_t>(data, data + len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // Reading on must find nothing. This would catch, for example, a separate parameters block
  // written beside an EC key.
  EXPECT_NE(PEM_read_bio(b.get(), &name, &header, &data, &len), 1) << "a second block";
  return out;
}

// True when needle occurs in hay as one unbroken run of bytes.
bool contains(const std::vector<uint8_t>& hay, std::initializer_list<uint8_t> needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// 0 and -1 both lie below 1 and must give the EC key, so the rows cover the limit itself and a
// negative count; 2048 must reach the RSA generator unchanged.
TEST_F(Certificates, BitCountChoosesTheKeyAndItsPEMForm) {
  struct Row {
    int bits;
    std::string block;
    int keyType;
    int keyBits;
  } rows[] = {
      {0, "EC PRIVATE KEY", EVP_PKEY_EC, 384},
      {-1, "EC PRIVATE KEY", EVP_PKEY_EC, 384},
      {2048, "RSA PRIVATE KEY", EVP_PKEY_RSA, 2048},
  };
  // Every row writes to the same two paths, so from the second row on a pair of the row before is
  // replaced.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bits);
    auto cert = NewCertificate(path("cert.pem"), path("key.pem"), "tarnwick", r.bits);
    ASSERT_TRUE(cert) << cert.error().Text();
    EXPECT_EQ(EVP_PKEY_get_base_id(cert->PrivateKey()), r.keyType);
    EXPECT_EQ(EVP_PKEY_get_bits(cert->PrivateKey()), r.keyBits);

    auto [type, der] = onlyBlock(read("key.pem"));
    EXPECT_EQ(type, r.block);
    // The block holds the type-specific form: SEC 1 or PKCS #1.
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_PrivateKey(r.keyType, nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(key, nullptr);
    EVP_PKEY_free(key);
    // Only EC keys carry curve parameters, so the RSA row skips this check.
    if (r.keyType == EVP_PKEY_EC) {
      // [0] parameters naming the curve: OID 1.3.132.0.34 (secp384r1).
      EXPECT_TRUE(contains(der, {0xA0, 0x07, 0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22}));
    }
    // st_mode also holds the file type; the mask keeps the permission bits alone.
    struct stat st;
    ASSERT_EQ(::stat(path("key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(Certificates, CertificateCarriesTheFixedFields) {
  // A bit count of 0 gives a P-384 key, on which the signature check at the end relies.
  auto cert = NewCertificate(path("cert.pem"), path("key.pem"), "device-name", 0);
  ASSERT_TRUE(cert) << cert.error().Text();
  auto x = parse(cert->Leaf());
  ASSERT_TRUE(x);

  // Serial: non-negative, at most 63 bits.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  // BN_num_bits counts significant bits, so a small serial passes as well; 63 is only the upper
  // limit.
  EXPECT_LE(BN_num_bits(serial), 63);
  BN_free(serial);

  // The common name alone, as subject and as issuer.
  for (X509_NAME* name : {X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())}) {
    // Exactly one entry: a further field, such as an organisation, would fail here.
    ASSERT_EQ(X509_NAME_entry_count(name), 1);
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), NID_commonName);
    ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    // The string is built from pointer and length, so extra bytes after the name would show up as
    // a difference.
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v)),
        "device-name");
  }

  // Valid from about now to the last second of 2049.
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(x.get()), 2524607999), 0);
  // The comparison gives -1, 0 or 1 for earlier, equal or later. The start was stamped during the
  // call above, so it must not lie after now, nor more than 300 seconds before it, which leaves
  // room for a slow run.
  EXPECT_LE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x.get()), ::time(nullptr)), 0);
  EXPECT_GE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x.get()), ::time(nullptr) - 300), 0);

  // Without the extension OpenSSL returns a value with all bits set, so equality also proves that
  // it is there.
  EXPECT_EQ(X509_get_key_usage(x.get()), uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(x.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  // The count and the order are both fixed: server authentication first, then client
  // authentication.
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(eku);
  int crit = -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(x.get(), NID_basic_constraints, &crit, nullptr));
  // A missing extension gives null and ends the test, so the flag below is read from one that is
  // really present.
  ASSERT_NE(bc, nullptr);
  EXPECT_FALSE(bc->ca);
  BASIC_CONSTRAINTS_free(bc);

  // Self-signed with ECDSA and SHA-384.
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA384);
  // Verifying with the certificate's own public key proves the self-signature; equal subject and
  // issuer names alone would not.
  EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1);
}

// The pair that creation returns, the block in the file and the pair loaded again must agree byte
// for byte.
TEST_F(Certificates, LoadedBackPairIsTheOneOnDiskAndNamesTheDevice) {
  auto made = NewCertificate(path("cert.pem"), path("key.pem"), "tarnwick", 0);
  ASSERT_TRUE(made) << made.error().Text();
  auto [type, der] = onlyBlock(read("cert.pem"));
  EXPECT_EQ(type, "CERTIFICATE");
  EXPECT_EQ(made->Leaf(), der);
  ASSERT_EQ(made->Chain().size(), 1u);

  auto loaded = LoadX509KeyPair(path("cert.pem"), path("key.pem"));
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->Leaf(), der);
  // The hash is computed here directly over the DER from the file, so the device ID is compared
  // with an independent result.
  std::array<uint8_t, 32> sum;
  SHA256(der.data(), der.size(), sum.data());
  EXPECT_EQ(protocol::NewDeviceID(loaded->Leaf()), protocol::DeviceID(sum));
}

// Loads the pair while its passphrase waits on standard input; how many of
// the passphrase's bytes were left unread comes back beside the result.
std::pair<base::Result<Certificate>, ssize_t> loadWithPassphraseWaiting(const std::string& cert,
                                                                        const std::string& key) {
  int fds[2];
  // Three bytes fit into the pipe's buffer, so the write does not wait for a reader. With the
  // write end closed afterwards, reading an emptied pipe gives end of file at once instead of
  // blocking. The function returns a value, which rules out the ASSERT macros, hence abort.
  if (::pipe(fds) != 0 || ::write(fds[1], "pw\n", 3) != 3) std::abort();
  ::close(fds[1]);
  // A duplicate keeps the real standard input open so that it can be put back after the load.
  const int savedStdin = ::dup(0);
  if (savedStdin < 0 || ::dup2(fds[0], 0) != 0) std::abort();
  ::close(fds[0]);
  auto loaded = LoadX509KeyPair(cert, key);
  char left[8];
  // Gives 3 when the loader left the passphrase alone, and 0 when it consumed all of it.
  const ssize_t unread = ::read(0, left, sizeof left);
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
  return {std::move(loaded), unread};
}

// A file protected by a passphrase is refused at once: loading never asks
// for the passphrase, which would read it from the terminal (or from the
// daemon's standard input) and hold up the start.
TEST_F(Certificates, EncryptedFilesAreRefusedWithoutAskingForAPassphrase) {
  auto made = NewCertificate(path("cert.pem"), path("key.pem"), "tarnwick", 0);
  ASSERT_TRUE(made) << made.error().Text();
  const std::string plainCert = read("cert.pem"), plainKey = read("key.pem");
  // Encrypts one file of the pair under the passphrase "pw", in the place of the plain one.
  auto writeEncrypted = [&](const std::string& file, bool isKey) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(path(file).c_str(), "w"), BIO_free);
    ASSERT_NE(out, nullptr);
    if (isKey) {
      ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out.get(), made->PrivateKey(), EVP_aes_256_cbc(),
                                              "pw", 2, nullptr, nullptr),
                1);
      return;
    }
    // PEM allows any block to be encrypted, a certificate included, and reading one consults the
    // same kind of passphrase callback as a key does.
    auto leaf = parse(made->Leaf());
    unsigned char pw[] = {'p', 'w'};
    ASSERT_EQ(PEM_ASN1_write_bio(reinterpret_cast<i2d_of_void*>(i2d_X509), PEM_STRING_X509,
                                 out.get(), leaf.get(), EVP_aes_128_cbc(), pw, 2, nullptr, nullptr),
              1);
  };
  struct Row {
    const char* name;
    bool encryptKey;
    const char* err;
  } rows[] = {
      {"key", true, "tls: failed to find any PEM data in key input"},
      {"certificate", false, "tls: failed to find any PEM data in certificate input"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Both plain files are restored for each row, so only one is encrypted at a time and the error
    // names that one. Each stream is a temporary, closed and flushed at the end of its statement,
    // before the load.
    std::ofstream(path("cert.pem"), std::ios::trunc) << plainCert;
    std::ofstream(path("key.pem"), std::ios::trunc) << plainKey;
    writeEncrypted(r.encryptKey ? "key.pem" : "cert.pem", r.encryptKey);
    auto [loaded, unread] = loadWithPassphraseWaiting(path("cert.pem"), path("key.pem"));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Text(), r.err);
    EXPECT_EQ(unread, 3);  // the passphrase was not read
  }
}

TEST_F(Certificates, ExistingFilesAreReplaced) {
  ASSERT_TRUE(NewCertificate(path("cert.pem"), path("key.pem"), "tarnwick", 0));
  std::string oldCert = read("cert.pem"), oldKey = read("key.pem");
  ASSERT_TRUE(NewCertificate(path("cert.pem"), path("key.pem"), "tarnwick", 0));
  // Each call generates a new key, so neither file may stay the same. The load at the end shows
  // that the two new files belong together.
  EXPECT_NE(read("cert.pem"), oldCert);
  EXPECT_NE(read("key.pem"), oldKey);
  EXPECT_TRUE(LoadX509KeyPair(path("cert.pem"), path("key.pem")));
}

// The certificate's temporary file is created before the key's, so a failure there must end the
// work with no key file made.
TEST_F(Certificates, CertificateInAMissingDirectoryFailsAndWritesNoKey) {
  auto got = NewCertificate(path("missing/cert.pem"), path("key.pem"), "tarnwick", 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("save cert: ")) << got.error().Text();
  EXPECT_FALSE(fsys::exists(path("key.pem")));
}

// Here the new certificate is already written to its temporary file when the key fails. It must
// not have reached its target.
TEST_F(Certificates, KeyInAMissingDirectoryLeavesTheOldPairAlone) {
  ASSERT_TRUE(NewCertificate(path("cert.pem"), path("key.pem"), "tarnwick", 0));
  std::string oldCert = read("cert.pem");
  auto got = NewCertificate(path("cert.pem"), path("missing/key.pem"), "tarnwick", 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("save key: ")) << got.error().Text();
  EXPECT_EQ(read("cert.pem"), oldCert);
}

TEST_F(Certificates, KeysOfOtherKindsHaveNoPEMBlock) {
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ed, nullptr);
  auto got = pemBlockForKey(ed);
  // The result holds its own error text, so the key can be freed before the result is examined.
  EVP_PKEY_free(ed);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "unknown key type");
}

// The writer dies after the key replaced its target and before the
// certificate did: each file on disk is whole, old or new, never a mix of
// both within one file.
TEST_F(Certificates, AWriterKilledBetweenTheRenamesLeavesNoFilePartlyWritten) {
  // The child forks from here and works in this test's directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing a pair" : "first pair");
    // Each round starts without files; the first one leaves a key behind.
    fsys::remove(path("cert.pem"));
    fsys::remove(path("key.pem"));
    std::string oldCert, oldKey;
    if (existing) {
      ASSERT_TRUE(NewCertificate(path("cert.pem"), path("key.pem"), "tarnwick", 0));
      oldCert = read("cert.pem");
      oldKey = read("key.pem");
    }
    // The statement runs in a forked child, so the hook is set there and stays empty in the
    // parent. The hook exits with 3 and a completed call with 0, so code 3 proves that the process
    // ended between the renames. _exit runs no destructors, so nothing is tidied up on the way
    // out.
    EXPECT_EXIT(
        {
          testHookBetweenRenames = [] { ::_exit(3); };
          (void)NewCertificate(path("cert.pem"), path("key.pem"), "tarnwick", 0);
          ::_exit(0);
        },
        testing::ExitedWithCode(3), "");

    // The new key, whole.
    auto [keyType, keyDER] = onlyBlock(read("key.pem"));
    EXPECT_EQ(keyType, "EC PRIVATE KEY");
    // In the first round oldKey was never filled, so this shows only that a key was written; in
    // the second it shows that the old key was replaced.
    EXPECT_NE(read("key.pem"), oldKey);
    // The old certificate, whole, or none at all.
    EXPECT_EQ(fsys::exists(path("cert.pem")), existing);
    EXPECT_EQ(read("cert.pem"), oldCert);
    if (existing) {
      // Both files are whole but come from different pairs, which the loader must notice.
      auto pair = LoadX509KeyPair(path("cert.pem"), path("key.pem"));
      ASSERT_FALSE(pair);
      EXPECT_EQ(pair.error().Text(), "tls: private key does not match public key");
    }
  }
}

}  // namespace
}  // namespace tw::tlsutil
