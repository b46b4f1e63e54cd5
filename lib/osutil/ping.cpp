/*
 * Times a TCP connect with the steady clock, so that changes to the system time don't distort the
 * result. GetLatencyForURL uses curl's parser to cut host and port out of a URL and passes the
 * joined text to TCPPing. A URL without a port therefore gets as far as the dialer and fails
 * there.
 */
#include "osutil/ping.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/quote.h"
#include "dialer/public.h"

namespace tw::osutil {

namespace {

constexpr base::Duration kPingTimeout = base::Seconds(1);

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string urlPart(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  // The text belongs to curl, so it is copied before curl_free.
  std::string s(text);
  curl_free(text);
  return s;
}

}  // namespace

std::pair<base::Duration, base::Error> TCPPing(std::string_view address) {
  auto start = std::chrono::steady_clock::now();
  auto conn = dialer::DialTimeout("tcp", address, kPingTimeout);
  base::Error err;
  if (conn) {
    (void)(*conn)->Close();
  } else {
    err = conn.error();
  }
  return {base::Duration(std::chrono::steady_clock::now() - start), err};
}

std::pair<base::Duration, base::Error> GetLatencyForURL(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u)
    return {base::Duration(), base::NewError("parse " + std::string(url) + ": out of memory")};
  std::string text(url);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return {base::Duration(),
            base::NewError("parse " + base::Quote(text) + ": " + curl_url_strerror(rc))};
  }
  std::string host = urlPart(u.get(), CURLUPART_HOST);
  std::string port = urlPart(u.get(), CURLUPART_PORT);
  // curl keeps an IPv6 host's brackets, so "[::1]" and "80" join as "[::1]:80".
  if (!port.empty()) host += ":" + port;
  return TCPPing(host);
}

}  // namespace tw::osutil
