// TLS contexts: the settings of each kind of TLS connection, all made by one
// builder from a small record of settings. Device connections (both sides
// of every TCP and relay session) and the GUI's HTTPS server have their own
// named settings here; the relay client derives its own from the device
// settings. A context is built once at start and shared by every
// connection of its kind. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/tls.h"
#include "tlsutil/certificate.h"

namespace tw::tlsutil {

// The application protocol of device connections.
inline constexpr std::string_view kBEPProtocol = "bep/1.0";

struct ContextSettings {
  // Presented to the peer: the server's certificate, and the client's when
  // the server asks for one. None when empty.
  Certificate certificate;
  // Application protocol names, in order of preference: offered by a
  // client, accepted by a server. A server whose client offers none of
  // them goes on without one.
  std::vector<std::string> protocols;
  // Device connections: a server asks for the client's certificate but does
  // not require one, and neither side checks the peer's chain (device
  // certificates are self-signed; the peer is known by its device ID).
  bool peerCertificates = false;
  // The TLS 1.2 cipher suites (OpenSSL names), in order; those this build
  // does not offer are left out. TLS 1.3 keeps its own suites.
  std::vector<std::string> tls12Ciphers;
  // The server chooses by the order above rather than by the client's.
  bool serverOrder = false;
  // Session tickets and the server's session cache (resumption).
  bool resumption = false;
};

// A context for these settings: TLS 1.2 or later, renegotiation refused.
// Fails when no suite of the list is available or the certificate does not
// fit its key.
base::Result<net::TLSContext> BuildContext(const ContextSettings& s);

// Device connections: the device certificate, ALPN "bep/1.0", client
// certificates asked for and not required, no chain verification, no
// resumption, and in this order ECDHE with ChaCha20-Poly1305, AES-256-GCM,
// AES-128-GCM, AES-128-CBC and AES-256-CBC, each RSA before ECDSA.
ContextSettings DeviceSettings(const Certificate& cert);
base::Result<net::TLSContext> NewDeviceContext(const Certificate& cert);

// The GUI's HTTPS: its certificate, no client certificates, no ALPN,
// resumption on, the client's order among ECDHE AES-GCM and AES-CBC, plain
// RSA AES-CBC and 3DES suites as far as this build offers them.
ContextSettings GUISettings(const Certificate& cert);
base::Result<net::TLSContext> NewGUIContext(const Certificate& cert);

// The certificate chain and private key a built context presents; empty
// when it has none. Connections that derive settings of their own from
// the device's (relays) take the certificate from here.
Certificate ContextCertificate(const net::TLSContext& ctx);

}  // namespace tw::tlsutil
