/*
 * Builds throwaway X.509 certificates for TLS tests with OpenSSL. make creates a key and signs a
 * certificate for it, either with an issuer's key or with its own; the authority, the certificates
 * it issues and the self-signed ones come from there. Between calls the authority is held as DER
 * and parsed back into an X509 when it has to sign or be written out. The constructor also writes
 * the PEM trust file, which lives until the destructor removes its directory.
 */
#include "httpclient/testca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/error.h"
#include "httpclient/client.h"

namespace tw::httpclient::testing {

namespace {

std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) base::Bug("test authority: key generation failed");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// For a self-signed certificate, issuer is the certificate itself. X509_add_ext stores a copy, so
// the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) base::Bug("test authority: bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

net::Certificate der(X509* x) {
  // The first call only measures. The second writes and advances the pointer it is given, hence
  // the separate p.
  int n = i2d_X509(x, nullptr);
  net::Certificate out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  return out;
}

// Signs a certificate for key by (issuer, issuerKey), or by itself when
// issuer is null.
tlsutil::Certificate make(const std::string& cn, bool isCA, const std::string& san, X509* issuer,
                          EVP_PKEY* issuerKey, std::vector<net::Certificate> rest) {
  auto key = newKey();
  std::unique_ptr<X509, void (*)(X509*)> x(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  // Starting an hour back tolerates a small clock difference.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* by = issuer ? issuer : x.get();
  if (isCA) {
    addExt(x.get(), by, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x.get(), by, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x.get(), by, NID_basic_constraints, "CA:FALSE");
    addExt(x.get(), by, NID_ext_key_usage, "serverAuth,clientAuth");
    addExt(x.get(), by, NID_subject_alt_name, san.c_str());
  }
  // "hash" is computed from the subject's public key, so this has to follow X509_set_pubkey.
  addExt(x.get(), by, NID_subject_key_identifier, "hash");
  // The signature covers the fields and extensions set above, so changing them later would
  // invalidate it.
  if (X509_sign(x.get(), issuerKey ? issuerKey : key.get(), EVP_sha256()) == 0) {
    base::Bug("test authority: signing failed");
  }
  std::vector<net::Certificate> chain{der(x.get())};
  chain.insert(chain.end(), rest.begin(), rest.end());
  return tlsutil::Certificate(std::move(chain), key);
}

std::string sanFor(const std::vector<std::string>& names) {
  std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const auto& n : names) san += ",DNS:" + n;
  return san;
}

std::unique_ptr<X509, void (*)(X509*)> parse(const net::Certificate& d) {
  const unsigned char* p = d.data();
  return {d2i_X509(nullptr, &p, static_cast<long>(d.size())), X509_free};
}

}  // namespace

TestCA::TestCA() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tw-testca-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
  // path.
  if (::mkdtemp(tmpl.data()) == nullptr) base::Bug("test authority: mkdtemp failed");
  dir_ = tmpl;
  ca_ = make("tarnwick test authority", true, "", nullptr, nullptr, {});
  trustFile_ = dir_ + "/ca.pem";
  auto x = parse(ca_.Leaf());
  FILE* f = std::fopen(trustFile_.c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, x.get()) != 1) base::Bug("test authority: writing failed");
  std::fclose(f);
}

TestCA::~TestCA() {
  // Done before the directory goes, so the process default does not keep naming a deleted file.
  if (installed_) SetDefaultTrustFile("");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

tlsutil::Certificate TestCA::Issue(const std::vector<std::string>& names) const {
  auto issuer = parse(ca_.Leaf());
  // issuer owns the parsed certificate and must live until make returns.
  return make("localhost", false, sanFor(names), issuer.get(), ca_.PrivateKey(), {});
}

void TestCA::InstallAsDefault() {
  SetDefaultTrustFile(trustFile_);
  installed_ = true;
}

tlsutil::Certificate SelfSigned(const std::string& commonName) {
  return make(commonName, false, sanFor({}), nullptr, nullptr, {});
}

}  // namespace tw::httpclient::testing
