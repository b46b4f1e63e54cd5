// ResponseWriter: how a handler answers. Header fields are set before the
// status is sent; Write buffers the body. An answer that ends without Flush
// goes out with "Content-Length"; Flush sends the head and what was written
// at once and the rest follows chunked. The writer keeps the status it sent
// and the number of body bytes, which the timing filter reads. Used by the
// one thread that runs the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "http/header.h"
#include "http/request.h"

namespace tw::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The fields of the answer; changes after the status went out are lost.
  virtual Header& Headers() = 0;
  // Sets the status; the first call counts, later ones are ignored.
  virtual void WriteHeader(int status) = 0;
  // Adds to the body, after WriteHeader(200) when no status was set. A body
  // without a "Content-Type" goes out as "text/plain; charset=utf-8".
  virtual base::Error Write(std::string_view data) = 0;
  // Sends the head and the body so far to the client now.
  virtual base::Error Flush() = 0;
  // The status set (0 before any), and the body bytes written.
  virtual int Status() const = 0;
  virtual int64_t BytesWritten() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The plain-text failure answer: the status, "Content-Type"
// "text/plain; charset=utf-8", "X-Content-Type-Options" "nosniff", and the
// text followed by a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);
// A redirect to url (absolute, or a path) with a status such as 301 or 307;
// GET and HEAD get a short HTML body naming the target.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);
// The request's whole body for a handler, or nullopt once answered: 413
// "request body too large" past the server's cap, 400 when the client did
// not send it all.
std::optional<std::string> ReadBodyOrAnswer(ResponseWriter& w, Request& r);
// A cookie of name and value, which a browser keeps until it closes. A
// strict cookie is sent only with requests this site starts itself
// (SameSite=Strict); an HTTP-only one is hidden from page scripts.
struct CookieAttrs {
  bool httpOnly = false;
  bool sameSiteStrict = false;
};
void SetCookie(ResponseWriter& w, std::string_view name, std::string_view value,
               CookieAttrs attrs = {});

// The HTTP date form of t in UTC: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatDate(const base::Time& t);

// The reason phrase of a status ("Not Found"); "" for one unknown.
std::string_view StatusText(int status);

}  // namespace tw::http
