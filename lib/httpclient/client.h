// The one HTTP client of the program, on libcurl: GET, POST and general
// requests to absolute http and https URLs, each bounded by a connect and
// an overall time-out and a body limit. TLS may present a client
// certificate and verifies the server against the system's roots, a given
// trust file, or not at all; the server's certificates are handed back (and
// may be checked during the handshake) for callers that pin a device ID.
// HTTP proxies come from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (either case)
// at each request, never for loopback destinations; when the dialer has a
// SOCKS proxy, the dialer makes the connections. A Client is immutable once
// made and safe for concurrent requests from any thread; each request uses
// a connection of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/tls.h"
#include "tlsutil/certificate.h"

namespace tw::httpclient {

// Bounds of a client that does not set its own.
inline constexpr base::Duration kDefaultConnectTimeout = base::Seconds(30);
inline constexpr base::Duration kDefaultTimeout = base::Minutes(10);
inline constexpr int64_t kDefaultMaxBodyBytes = int64_t{256} << 20;

// The request took longer than its connect or overall time-out.
extern const base::Error ErrTimeout;  // "timeout"
// The answer's body was longer than the request allows; nothing more was read.
extern const base::Error ErrBodyTooLarge;  // "response body too large"

using HeaderField = std::pair<std::string, std::string>;

// Checks the server's certificates (its own first) during the handshake; an
// error ends the request before anything is sent, and is its error.
using PeerCheck = std::function<base::Error(const std::vector<net::Certificate>& chain)>;

// Reads an environment variable; empty when unset.
using Env = std::function<std::string(std::string_view name)>;

struct Options {
  base::Duration connectTimeout = kDefaultConnectTimeout;  // TLS handshake included
  base::Duration timeout = kDefaultTimeout;                // the whole request, answer included
  int64_t maxBodyBytes = kDefaultMaxBodyBytes;
  // Presented when the server asks for a client certificate; none when empty.
  tlsutil::Certificate clientCertificate;
  // Skip verification of the server's chain and name.
  bool insecure = false;
  // PEM file of the roots to verify against; empty: the process's trust
  // file (SetDefaultTrustFile), else the system's roots.
  std::string trustFile;
  PeerCheck peerCheck;
  // Where the proxy variables are read; the process environment when empty.
  Env env;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<HeaderField> headers;
  std::string body;  // sent when not empty, or whenever the method is POST or PUT
  // Shorter (or longer) bounds for this request; the client's when unset.
  std::optional<base::Duration> connectTimeout;
  std::optional<base::Duration> timeout;
  std::optional<int64_t> maxBodyBytes;
  // Receives the body as it arrives instead of Response::body; an error
  // ends the request with it.
  std::function<base::Error(std::span<const char>)> bodySink;
  // Ends the request with the context's error once it is done.
  base::Context ctx;
  // Follow redirects (at most 10); when false a redirect is the answer.
  bool followRedirects = true;
};

struct Response {
  int statusCode = 0;
  std::string status;  // "404 Not Found"
  std::vector<HeaderField> headers;
  std::string body;
  bool tls = false;  // the answer came over TLS
  // The server's certificates, its own first; empty without TLS.
  std::vector<net::Certificate> peerCertificates;

  // The first value of the header, names compared ignoring case; empty when
  // absent.
  std::string Header(std::string_view name) const;
};

class Client {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A transport failure (refused, time-out, TLS, body over the limit,
  // failed peer check) is an error, which names the method and URL; an
  // answer of any status is a Response.
  base::Result<Response> Do(const Request& req) const;
  base::Result<Response> Get(std::string_view url) const;
  base::Result<Response> Post(std::string_view url, std::string_view contentType,
                              std::string body) const;

  const Options& options() const { return opts_; }

 private:
  const Options opts_;
};

// The process-wide client with the default options.
const Client& Default();

// The trust file of clients that name none; empty restores the system's
// roots. For tests, which install their own authority before any request.
void SetDefaultTrustFile(std::string path);

}  // namespace tw::httpclient
