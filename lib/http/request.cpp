/*
 * Turns a request target and its header fields into a Request and answers lookups on it. Parse
 * checks and decodes up front, storing the query pairs and the host, so Query and QueryValues only
 * scan what is stored. Cookie instead splits the Cookie lines afresh on each call, and ReadBody
 * uses up a stored callback.
 */
#include "http/request.h"

#include <algorithm>

#include "http/query.h"

namespace tw::http {

const base::Error ErrBodyTooLarge = base::NewError("request body too large");

base::Result<Request> Request::Parse(std::string method, std::string_view target, Header header) {
  Request r;
  r.method_ = std::move(method);
  r.requestURI_ = std::string(target);
  // The cast matters where char is signed: a byte of 0x80 or more would be negative there and
  // count as below 0x20.
  if (std::any_of(target.begin(), target.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return base::Fail(base::NewError("invalid control character in request target"));
  }
  if (target == "*") {
    r.url_.Path = "*";
  } else if (target.starts_with("/")) {
    // An origin form is a path and a query and nothing else: "//x" is a
    // path here, not an authority.
    size_t q = target.find('?');
    // Splitting comes before decoding, so an escaped "%3F" stays in the path. "/a%20b?x=1" has q =
    // 6 and gives the path "/a b" and the raw query "x=1"; without a '?', q is npos and substr
    // takes the whole target.
    auto path = PathUnescape(target.substr(0, q));
    if (!path) return base::Fail(path.error());
    r.url_.Path = std::move(*path);
    if (q != std::string_view::npos) r.url_.RawQuery = std::string(target.substr(q + 1));
  } else {
    auto u = util::ParseURL(target);
    if (!u) return base::Fail(u.error());
    if (u->Scheme != "http" && u->Scheme != "https") {
      return base::Fail(base::NewError("unsupported request target"));
    }
    r.url_ = std::move(*u);
  }
  r.query_ = ParseQuery(r.url_.RawQuery);
  // The host of an absolute target wins over the Host field. header is moved away on the next
  // line, so it has to be read first.
  r.host_ = r.url_.Host.empty() ? header.Get("Host") : r.url_.Host;
  r.header_ = std::move(header);
  return r;
}

std::string Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& line : header_.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      // Without an '=' the whole part is compared as the name, and a match has an empty value.
      if (part.substr(0, eq) != name) continue;
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

base::Result<std::string> Request::ReadBody() {
  if (!body_) return std::string();
  auto read = std::move(body_);
  // Cleared before the call, so a second ReadBody gives "" even when this one fails; a moved-from
  // std::function need not be empty.
  body_ = nullptr;
  return read();
}

}  // namespace tw::http
