// Test support for HTTP client tests: a certificate authority that issues
// server certificates for 127.0.0.1, ::1 and localhost, and whose trust
// file a client (or the whole process) can be given in place of the
// system's roots. Lives in a temporary directory removed with it. Made on
// the test's thread; its certificates may be used from any thread.
#pragma once

#include <string>
#include <vector>

#include "tlsutil/certificate.h"

namespace tw::httpclient::testing {

class TestCA {
 public:
  // Bugs out when OpenSSL fails: a test has no way on without it.
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The authority's certificate as a PEM file.
  const std::string& TrustFile() const { return trustFile_; }
  // A server certificate signed by the authority, for 127.0.0.1, ::1,
  // localhost and the extra DNS names.
  tlsutil::Certificate Issue(const std::vector<std::string>& names = {}) const;
  // Makes TrustFile the trust file of every client that names none, until
  // the authority is destroyed.
  void InstallAsDefault();

 private:
  std::string dir_;
  std::string trustFile_;
  tlsutil::Certificate ca_;
  bool installed_ = false;
};

// A self-signed server certificate for 127.0.0.1 and localhost, trusted by
// nobody (a device certificate's kind).
tlsutil::Certificate SelfSigned(const std::string& commonName = "tarnwick");

}  // namespace tw::httpclient::testing
