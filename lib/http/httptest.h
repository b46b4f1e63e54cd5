// Handler tests without a server: a ResponseWriter that records what a
// handler answered, and requests made from a method and a target. For
// tests and benchmarks; one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"
#include "http/response.h"

namespace tw::http::testing {

class ResponseRecorder final : public ResponseWriter {
 public:
  Header& Headers() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) {
      status_ = status;
      sent_ = header_;
    }
  }
  base::Error Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
    return {};
  }
  base::Error Flush() override {
    WriteHeader(200);
    flushed_ = true;
    return {};
  }
  int Status() const override { return status_; }
  int64_t BytesWritten() const override { return static_cast<int64_t>(body_.size()); }

  // The status sent, 200 when the handler sent nothing.
  int Code() const { return status_ == 0 ? 200 : status_; }
  const std::string& Body() const { return body_; }
  // The fields as they were when the status went out (or now, before).
  const Header& Sent() const { return status_ == 0 ? header_ : sent_; }
  bool Flushed() const { return flushed_; }

 private:
  Header header_;
  Header sent_;
  int status_ = 0;
  std::string body_;
  bool flushed_ = false;
};

// A request for target with the given fields; its body is body. A bug
// when the target does not parse.
inline Request NewRequest(std::string method, std::string_view target, Header header = {},
                          std::string body = {}) {
  if (!header.Has("Host")) header.Set("Host", "127.0.0.1:8886");
  auto r = Request::Parse(std::move(method), target, std::move(header));
  if (!r) base::Bug("NewRequest: " + r.error().Text());
  r->SetRemoteAddr("127.0.0.1:40000");
  r->SetBodyReader([b = std::move(body)]() -> base::Result<std::string> { return b; });
  return std::move(*r);
}

}  // namespace tw::http::testing
