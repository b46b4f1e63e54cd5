/*
 * Helpers that build common answers on any ResponseWriter: plain-text errors, redirects, cookies,
 * and a body read that answers its own failures. Those that send an answer set the header fields
 * first, then the status, then the body, because later field changes are lost. FormatDate and
 * StatusText supply the text forms that answers need.
 */
#include "http/response.h"

#include <boost/beast/http/status.hpp>
#include <string>

namespace tw::http {

namespace beast_http = boost::beast::http;

void Error(ResponseWriter& w, std::string_view text, int status) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

namespace {

// Makes s fit for HTML text and for a quoted attribute: "/a?x=1&y=2" becomes "/a?x=1&amp;y=2".
// Working byte by byte leaves UTF-8 sequences whole, since their bytes are never one of these five
// characters.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  w.Headers().Set("Location", std::string(url));
  if (r.Method() == "GET" || r.Method() == "HEAD") {
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  // HEAD got the same Content-Type above but gets no body.
  if (r.Method() == "GET") {
    std::string body = "<a href=\"" + htmlEscape(url) + "\">";
    body += StatusText(status);
    body += "</a>.\n\n";
    (void)w.Write(body);
  }
}

// On nullopt the answer is already written, so the caller must return without writing more.
std::optional<std::string> ReadBodyOrAnswer(ResponseWriter& w, Request& r) {
  auto body = r.ReadBody();
  if (body) return std::move(*body);
  if (base::Is(body.error(), ErrBodyTooLarge)) {
    Error(w, ErrBodyTooLarge.Text(), 413);
  } else {
    Error(w, body.error().Text(), 400);
  }
  return std::nullopt;
}

void SetCookie(ResponseWriter& w, std::string_view name, std::string_view value,
               CookieAttrs attrs) {
  std::string c(name);
  c.push_back('=');
  c += value;
  if (attrs.httpOnly) c += "; HttpOnly";
  if (attrs.sameSiteStrict) c += "; SameSite=Strict";
  // Add, not Set: each cookie needs a Set-Cookie field of its own, and Set would replace an
  // earlier one.
  w.Headers().Add("Set-Cookie", std::move(c));
}

std::string FormatDate(const base::Time& t) {
  // The text ends in GMT, so the time has to be taken to UTC first.
  return t.UTC().Format("Mon, 02 Jan 2006 15:04:05 GMT");
}

std::string_view StatusText(int status) {
  auto text = beast_http::obsolete_reason(static_cast<beast_http::status>(status));
  if (text.starts_with("<")) return {};  // "<unknown-status>"
  return {text.data(), text.size()};
}

}  // namespace tw::http
