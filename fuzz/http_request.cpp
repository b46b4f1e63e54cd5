// What a browser or a REST client sends the GUI server before any login:
// the request target with its query, the cookies, the conditional and range
// fields, and form bodies. The input's lines are, in turn, the target, the
// Cookie field, the If-Modified-Since field, the Range field and a form
// body. Anything must parse or be refused; a file served for it answers
// with a status the fields allow and, for a range, exactly the bytes the
// Content-Range names. Escaping and the date form read back as they were.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "http/fileserve.h"
#include "http/httptest.h"
#include "http/query.h"
#include "http/request.h"
#include "http/response.h"

using namespace tw;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr std::string_view kContent = "0123456789abcdefghij";

std::string servedFile() {
  char tmpl[] = "/dev/shm/tw-fuzz-http-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  static std::string dir = tmpl;
  std::atexit([] { std::filesystem::remove_all(dir); });
  std::ofstream(dir + "/file.txt") << kContent;
  return dir + "/file.txt";
}

// The input's first lines; missing ones are empty.
std::array<std::string_view, 5> fields(std::string_view in) {
  std::array<std::string_view, 5> out;
  for (auto& f : out) {
    const size_t nl = in.find('\n');
    f = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  return out;
}

// A 206 answer's body is the range its Content-Range names.
void checkPartial(const http::testing::ResponseRecorder& w) {
  const std::string range = w.Sent().Get("Content-Range");
  check(range.starts_with("bytes "));
  size_t first = 0, last = 0;
  const char* p = range.data() + 6;
  const char* end = range.data() + range.size();
  auto a = std::from_chars(p, end, first);
  check(a.ec == std::errc() && a.ptr < end && *a.ptr == '-');
  auto b = std::from_chars(a.ptr + 1, end, last);
  check(b.ec == std::errc() && first <= last && last < kContent.size());
  check(w.Body() == kContent.substr(first, last - first + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = servedFile();
  const auto [target, cookie, since, range, form] =
      fields({reinterpret_cast<const char*>(data), size});

  http::Header h;
  h.Set("Host", "127.0.0.1:8384");
  h.Set("Cookie", std::string(cookie));
  h.Set("If-Modified-Since", std::string(since));
  h.Set("Range", std::string(range));
  if (auto r = http::Request::Parse("GET", target, h)) {
    (void)r->Cookie("CSRF-Token-ABCDE");
    (void)r->Cookie("sessionid-ABCDE");
    (void)r->QueryValues("folder");
    (void)r->URLString();
    http::testing::ResponseRecorder w;
    http::ServeFile(w, *r, file);
    switch (w.Code()) {
      case 200:
        check(w.Body() == kContent);
        break;
      case 206:
        checkPartial(w);
        break;
      case 304:
      case 412:
      case 416:
        break;
      default:
        check(false);
    }
  }

  for (const auto& [k, v] : http::ParseQuery(form)) {
    auto back = http::QueryUnescape(http::QueryEscape(v));
    check(back && *back == v);
  }
  if (auto t = http::ParseDate(since); t && t->Year() >= 1 && t->Year() <= 9999) {
    auto again = http::ParseDate(http::FormatDate(*t));
    check(again && again->Equal(*t));
  }
  return 0;
}
