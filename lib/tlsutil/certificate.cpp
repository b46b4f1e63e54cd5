/*
 * Makes, saves and loads X.509 key pairs with OpenSSL. Creation goes through a fresh key, a
 * certificate signed by that key, PEM text for both, two atomic file writes, and then the ordinary
 * loader on the files just written, so the caller gets what the disk holds. Failed OpenSSL calls
 * are turned into text from the library's per-thread error queue; the loader, which returns fixed
 * texts instead, empties that queue so that a later call does not report its leftovers.
 */
#include "tlsutil/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "osutil/atomic.h"
#include "rand/random.h"
#include "tlsutil/internal.h"
#include "util/utils.h"

namespace tw::tlsutil {

// Empty unless set. saveBoth calls it when the new key is in place and the new certificate is not.
std::function<void()> testHookBetweenRenames;

std::string opensslError() {
  // Drains the thread's whole queue and keeps the last code, the one raised most recently. A
  // second call straight after therefore gives "unknown error".
  unsigned long code = 0;
  while (unsigned long c = ERR_get_error()) code = c;
  if (code == 0) return "unknown error";
  if (const char* r = ERR_reason_error_string(code)) return r;
  // A code without a registered reason still gets a text, cut to fit the buffer and terminated.
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

namespace {

// Every certificate expires at the last second of 2049 (UTC).
constexpr time_t kNotAfter = 2524607999;  // 2049-12-31T23:59:59Z

using BIOPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

BIOPtr memBIO() { return BIOPtr(BIO_new(BIO_s_mem()), BIO_free); }

// The BIO reads straight from data without copying it, so the string must outlive the BIO.
BIOPtr readBIO(const std::string& data) {
  return BIOPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
}

std::string bioText(BIO* b) {
  // The bytes belong to the BIO and carry no terminator, hence a copy of exactly len bytes.
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(len));
}

net::Certificate derOf(X509* x) {
  // The first call only measures. The second writes and moves p past the end, which is why p is
  // separate from the vector's own pointer. A failed measurement gives an empty certificate.
  int len = i2d_X509(x, nullptr);
  if (len <= 0) return {};
  net::Certificate der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  return der;
}

base::Error addExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Subject and issuer are both x, as fits a self-signed certificate.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return base::NewError(opensslError());
  int ok = X509_add_ext(x, ext, -1);
  // X509_add_ext stores a copy, so ext is freed here whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok == 1 ? base::Error() : base::NewError(opensslError());
}

// The self-signed certificate for key and commonName, as DER.
base::Result<net::Certificate> createCert(EVP_PKEY* key, std::string_view commonName) {
  X509Ptr x(X509_new(), X509_free);
  if (!x) return base::Fail(base::NewError(opensslError()));
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
  // The chain stops at the first failure, and name is tested before anything uses it. Both name
  // setters copy, so one name serves as subject and issuer and stays owned here. OpenSSL limits a
  // common name to 64 characters; a longer one fails in this step.
  bool ok = X509_set_version(x.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set_int64(X509_get_serialNumber(x.get()), rand::Int63()) == 1 && name &&
            X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(commonName.data()),
                                       static_cast<int>(commonName.size()), -1, 0) == 1 &&
            X509_set_subject_name(x.get(), name.get()) == 1 &&
            X509_set_issuer_name(x.get(), name.get()) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(x.get()), kNotAfter) != nullptr &&
            X509_set_pubkey(x.get(), key) == 1;
  if (!ok) return base::Fail(base::NewError(opensslError()));
  if (auto err = addExtension(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"))
    return base::Fail(err);
  if (auto err = addExtension(x.get(), NID_ext_key_usage, "serverAuth,clientAuth"))
    return base::Fail(err);
  if (auto err = addExtension(x.get(), NID_basic_constraints, "critical,CA:FALSE"))
    return base::Fail(err);
  // The usual digest for the key: SHA-384 beside P-384, SHA-256 beside RSA.
  const EVP_MD* md = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC ? EVP_sha384() : EVP_sha256();
  // The signature covers the fields and extensions set above, so signing comes last; a later
  // change would leave a certificate that does not verify.
  if (X509_sign(x.get(), key, md) <= 0) return base::Fail(base::NewError(opensslError()));
  return derOf(x.get());
}

base::Result<std::string> pemOfCertificate(const net::Certificate& der) {
  auto b = memBIO();
  if (!b ||
      PEM_write_bio(b.get(), "CERTIFICATE", "", der.data(), static_cast<long>(der.size())) <= 0) {
    return base::Fail(base::NewError(opensslError()));
  }
  return bioText(b.get());
}

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes both texts to temporary files beside their targets, then moves the
// key and after it the certificate into place.
base::Error saveBoth(std::string_view certFile, const std::string& certPEM,
                     std::string_view keyFile, const base::Result<std::string>& keyPEM) {
  auto cert = osutil::CreateAtomic(certFile);
  if (!cert) return base::Wrap(cert.error(), "save cert");
  if (auto err = (*cert)->Write(bytes(certPEM))) return base::Wrap(err, "save cert");
  // The key's text arrives as an unopened Result so that its failure gets the "save key" prefix
  // too, as in "save key: unknown key type". The certificate's own failures are reported before
  // it.
  if (!keyPEM) return base::Wrap(keyPEM.error(), "save key");
  auto key = osutil::CreateAtomic(keyFile);
  if (!key) return base::Wrap(key.error(), "save key");
  if (auto err = (*key)->Write(bytes(*keyPEM))) return base::Wrap(err, "save key");
  // Close moves the file into place. Both texts are fully written by now, so what remains is the
  // two renames.
  if (auto err = (*key)->Close()) return base::Wrap(err, "save key");
  if (testHookBetweenRenames) testHookBetweenRenames();
  if (auto err = (*cert)->Close()) return base::Wrap(err, "save cert");
  return {};
}

// The passphrase callback of every PEM read: there is none. Without a
// callback OpenSSL asks the terminal, or standard input, for one.
int noPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

base::Result<std::string> pemBlockForKey(evp_pkey_st* key) {
  int id = EVP_PKEY_get_base_id(key);
  // Only these two kinds are written in a type-specific form; an Ed25519 key, for instance, stops
  // here.
  if (id != EVP_PKEY_EC && id != EVP_PKEY_RSA)
    return base::Fail(base::NewError("unknown key type"));
  auto b = memBIO();
  // The traditional form is SEC 1 for EC keys and PKCS #1 for RSA keys.
  if (!b || PEM_write_bio_PrivateKey_traditional(b.get(), key, nullptr, nullptr, 0, nullptr,
                                                 nullptr) != 1) {
    return base::Fail(base::NewError(opensslError()));
  }
  return bioText(b.get());
}

base::Result<Certificate> LoadX509KeyPair(std::string_view certFile, std::string_view keyFile) {
  auto certPEM = util::ReadFile(std::string(certFile));
  if (!certPEM) return base::Fail(certPEM.error());
  auto keyPEM = util::ReadFile(std::string(keyFile));
  if (!keyPEM) return base::Fail(keyPEM.error());

  std::vector<net::Certificate> chain;
  // The first certificate stays parsed for the key check below; the others are kept as DER only.
  X509Ptr leaf(nullptr, X509_free);
  auto cb = readBIO(*certPEM);
  // Each call skips ahead to the next certificate block, passing over PEM blocks of other kinds.
  while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, noPassphrase, nullptr)) {
    chain.push_back(derOf(x));
    if (!leaf) {
      leaf.reset(x);
    } else {
      X509_free(x);
    }
  }
  ERR_clear_error();  // the end of the blocks reads as an error
  if (chain.empty()) {
    return base::Fail(base::NewError("tls: failed to find any PEM data in certificate input"));
  }
  auto kb = readBIO(*keyPEM);
  // An encrypted key gets no passphrase and so comes back null, with the same message as a file
  // that holds no key.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, noPassphrase, nullptr);
  if (key == nullptr) {
    ERR_clear_error();
    return base::Fail(base::NewError("tls: failed to find any PEM data in key input"));
  }
  // From here the shared pointer frees the key, on the mismatch return as well.
  std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
  // Compares the public key in the certificate with that of the private key. A new key beside an
  // old certificate is caught here.
  if (X509_check_private_key(leaf.get(), key) != 1) {
    ERR_clear_error();
    return base::Fail(base::NewError("tls: private key does not match public key"));
  }
  return Certificate(std::move(chain), std::move(owned));
}

base::Result<Certificate> NewCertificate(std::string_view certFile, std::string_view keyFile,
                                         std::string_view commonName, int numBits) {
  // 0 or -1 gives an EC key on P-384, 2048 an RSA key of 2048 bits. Numbers below 1 never reach
  // the cast to unsigned.
  EVP_PKEY* raw = numBits < 1 ? EVP_EC_gen("P-384") : EVP_RSA_gen(static_cast<unsigned>(numBits));
  if (raw == nullptr) return base::Fail(base::NewError("generate key: " + opensslError()));
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);

  auto der = createCert(key.get(), commonName);
  if (!der) return base::Fail(base::Wrap(der.error(), "create cert"));
  auto certPEM = pemOfCertificate(*der);
  if (!certPEM) return base::Fail(base::Wrap(certPEM.error(), "save cert"));
  if (auto err = saveBoth(certFile, *certPEM, keyFile, pemBlockForKey(key.get()))) {
    return base::Fail(err);
  }
  // Reading back runs the same parsing and key match as any later load, so a pair that would not
  // load is reported now. Errors from this step carry no "save" prefix.
  return LoadX509KeyPair(certFile, keyFile);
}

}  // namespace tw::tlsutil
