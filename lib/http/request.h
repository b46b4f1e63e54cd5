// Request: one HTTP request as a handler sees it: method, target with its
// decoded path and raw query, header fields, cookies, the peer's address,
// whether it came over TLS, and the body, which is read only when a handler
// asks for it. Made by the server (or by a test); used by one thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/header.h"
#include "util/url.h"

namespace tw::http {

// "request body too large": the body is longer than the server's cap.
extern const base::Error ErrBodyTooLarge;

class Request {
 public:
  // Reads the whole body; called at most once.
  using BodyReader = std::function<base::Result<std::string>()>;

  // A request for target: an origin form ("/a%20b?x=1"), an absolute URL or
  // "*". Fails when the target does not parse (a malformed %-escape, a
  // control character).
  static base::Result<Request> Parse(std::string method, std::string_view target, Header header);

  void SetRemoteAddr(std::string addr) { remoteAddr_ = std::move(addr); }
  void SetTLS(bool tls) { tls_ = tls; }
  void SetBodyReader(BodyReader r) { body_ = std::move(r); }

  const std::string& Method() const { return method_; }
  // The target as the client sent it.
  const std::string& RequestURI() const { return requestURI_; }
  // The path with %-escapes decoded ("/a b").
  const std::string& Path() const { return url_.Path; }
  const std::string& RawQuery() const { return url_.RawQuery; }
  // The target in its escaped text form, as parsed.
  std::string URLString() const { return url_.String(); }

  // The first value of a query key; "" when the key is absent.
  std::string Query(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& QueryPairs() const { return query_; }

  const Header& Headers() const { return header_; }
  std::string HeaderValue(std::string_view name) const { return header_.Get(name); }
  // The Host header, or the host of an absolute target.
  const std::string& Host() const { return host_; }
  // The value of the first cookie of that name; none when there is none.
  std::optional<std::string> Cookie(std::string_view name) const;

  // "ip:port" of the client.
  const std::string& RemoteAddr() const { return remoteAddr_; }
  bool TLS() const { return tls_; }

  // The whole body, read now. ErrBodyTooLarge past the server's cap, with
  // nothing of it kept; a second call gives "".
  base::Result<std::string> ReadBody();

 private:
  Request() = default;

  std::string method_;
  std::string requestURI_;
  util::URL url_;
  std::vector<std::pair<std::string, std::string>> query_;
  Header header_;
  std::string host_;
  std::string remoteAddr_;
  bool tls_ = false;
  BodyReader body_;
};

}  // namespace tw::http
