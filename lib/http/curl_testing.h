// A small libcurl client for tests of HTTP servers on 127.0.0.1: one
// request at a time over a handle that keeps its connection alive between
// requests, certificates never checked. Included by tests and benchmarks
// only; one thread per client.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/header.h"

namespace tw::http::testing {

struct CurlRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool sendBody = false;  // POST the body even when empty
  // "user:password" for basic authentication.
  std::string userpwd;
  // TLS 1.1 and nothing newer.
  bool tls11Only = false;
};

struct CurlResponse {
  std::string error;  // curl's text when the exchange failed
  long status = 0;
  Header header;
  std::string body;

  std::string Get(std::string_view name) const { return header.Get(name); }
};

class CurlClient {
 public:
  CurlClient() : h_(curl_easy_init()) {}
  ~CurlClient() { curl_easy_cleanup(h_); }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  CurlResponse Do(const CurlRequest& req) {
    CurlResponse res;
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    // "/x/../y" and "//y" go out as written.
    curl_easy_setopt(h_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 30000L);
    if (req.tls11Only) {
      curl_easy_setopt(h_, CURLOPT_SSLVERSION,
                       static_cast<long>(CURL_SSLVERSION_TLSv1_1) |
                           static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_1));
    }
    if (req.method == "HEAD") {
      curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET") {
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (!req.body.empty() || req.sendBody) {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    if (!req.userpwd.empty()) {
      curl_easy_setopt(h_, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(h_, CURLOPT_USERPWD, req.userpwd.c_str());
    }
    curl_slist* list = nullptr;
    for (const auto& h : req.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &res);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &res);
    CURLcode rc = curl_easy_perform(h_);
    curl_slist_free_all(list);
    if (rc != CURLE_OK) {
      res.error = curl_easy_strerror(rc);
      return res;
    }
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &res.status);
    return res;
  }

 private:
  static size_t onBody(char* p, size_t, size_t n, void* ud) {
    static_cast<CurlResponse*>(ud)->body.append(p, n);
    return n;
  }
  static size_t onHeader(char* p, size_t, size_t n, void* ud) {
    auto* res = static_cast<CurlResponse*>(ud);
    std::string_view line(p, n);
    if (line.starts_with("HTTP/")) {
      res->header = Header();  // a new answer (after "100 Continue" or a redirect)
      return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) {
      v.remove_suffix(1);
    }
    res->header.Add(std::string(line.substr(0, colon)), std::string(v));
    return n;
  }

  CURL* const h_;
};

// One request on a fresh connection.
inline CurlResponse Fetch(const CurlRequest& req) { return CurlClient().Do(req); }

}  // namespace tw::http::testing
