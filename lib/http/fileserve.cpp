/*
 * Answers a request with bytes read from one open descriptor. ServeFile opens and stats the file,
 * lets the two date conditions end the request early, asks parseRange which bytes to send, then
 * copies them out with pread, Write and Flush. Whatever can change the status or a header has to
 * happen before WriteHeader, because a later failure can only cut the body short. ServeFile uses
 * ParseDate for the conditions and TypeByExtension when no content type is set.
 */
#include "http/fileserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/format.h"

namespace tw::http {

namespace {

// The piece of the body read and sent at a time.
constexpr size_t kChunkBytes = 64 * 1024;

// A first offset and a count of bytes, not an end offset. parseRange fills it only when it returns
// kOne.
struct byteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// The whole of s must be one decimal number that fits: "", "12x" and a number too large for 64
// bits all give nullopt. from_chars accepts a minus sign, so the test for n < 0 is what refuses
// the "-5" left over from "bytes=--5".
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

// kNone leads to a 200 with the whole body, kOne to a 206 and kUnsatisfiable to a 416.
enum class rangeKind { kNone, kOne, kUnsatisfiable };

// One range of a "bytes=" header for a body of size bytes. Malformed
// headers and several ranges are ignored (the whole body goes).
rangeKind parseRange(std::string_view h, int64_t size, byteRange& out) {
  h = TrimBlanks(h);
  if (!h.starts_with("bytes=")) return rangeKind::kNone;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return rangeKind::kNone;
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return rangeKind::kNone;
  const auto first = TrimBlanks(h.substr(0, dash)), last = TrimBlanks(h.substr(dash + 1));
  if (first.empty()) {
    // The last n bytes.
    auto n = parseInt(last);
    if (!n) return rangeKind::kNone;
    if (*n == 0) return rangeKind::kUnsatisfiable;
    // A count larger than the body means all of it. For 10 bytes, "-3" gives length 3 and start 7,
    // while "-100" gives length 10 and start 0.
    out.length = std::min(*n, size);
    out.start = size - out.length;
    return rangeKind::kOne;
  }
  auto start = parseInt(first);
  if (!start) return rangeKind::kNone;
  // Tested before the last position is parsed, so "bytes=10-x" on 10 bytes is unsatisfiable, not
  // ignored. No start fits an empty file.
  if (*start >= size) return rangeKind::kUnsatisfiable;
  int64_t end = size - 1;
  if (!last.empty()) {
    auto e = parseInt(last);
    if (!e || *e < *start) return rangeKind::kNone;
    end = std::min(*e, size - 1);
  }
  out.start = *start;
  // Both ends of a range are inclusive, hence the + 1: "2-4" is 3 bytes. With 10 bytes, "8-100" is
  // first capped to end 9, which leaves 2.
  out.length = end - *start + 1;
  return rangeKind::kOne;
}

// The part from the last dot on, dot included: "x.tar.gz" gives ".gz". A dot before the last slash
// belongs to a directory, so "/a.d/file" gives "".
std::string extensionOf(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(path.substr(dot));
}

}  // namespace

base::Result<base::Time> ParseDate(std::string_view text) {
  for (std::string_view layout : {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT",
                                  "Mon Jan _2 15:04:05 2006"}) {
    if (auto t = base::ParseTime(layout, text)) return t;
  }
  return base::Fail(base::NewError("parsing time \"" + std::string(text) + "\": not an HTTP date"));
}

std::string TypeByExtension(std::string_view ext) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string lower(ext);
  // The table is compared byte for byte, so its keys must stay in lower case. The cast is needed
  // because std::tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : kTypes) {
    if (e == lower) return std::string(t);
  }
  return {};
}

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno. ENOTDIR arises when a parent in the
    // path is a plain file.
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
      Error(w, "404 page not found", 404);
    } else {
      Error(w, e == EACCES ? "403 Forbidden" : "500 Internal Server Error",
            e == EACCES ? 403 : 500);
    }
    return;
  }
  // Closes the descriptor on each return below. It is declared after the check for a failed open,
  // so it never holds -1.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeFd{fd};
  struct stat st {};
  // Asking the descriptor and not the path ties size and time to the file that is read, even if
  // the path is replaced meanwhile. A directory can be opened for reading, so the type check is
  // what turns it into a 404.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Error(w, "404 page not found", 404);
    return;
  }
  const int64_t size = st.st_size;
  // Whole seconds, as HTTP dates have no finer part. With fractions kept, a file would look newer
  // than the very date sent for it.
  const int64_t mtime = st.st_mtim.tv_sec;
  w.Headers().Set("Last-Modified", FormatDate(base::Time::Unix(mtime, 0)));
  if (auto ius = r.HeaderValue("If-Unmodified-Since"); !ius.empty()) {
    // A date that does not parse leaves the condition out of play, here and below.
    if (auto t = ParseDate(ius); t && mtime > t->UnixSec()) {
      w.WriteHeader(412);
      return;
    }
  }
  if (auto ims = r.HeaderValue("If-Modified-Since"); !ims.empty()) {
    if (auto t = ParseDate(ims);
        t && mtime <= t->UnixSec() && (r.Method() == "GET" || r.Method() == "HEAD")) {
      w.Headers().Del("Content-Type");
      w.WriteHeader(304);
      return;
    }
  }
  if (!w.Headers().Has("Content-Type")) {
    auto type = TypeByExtension(extensionOf(path));
    w.Headers().Set("Content-Type", type.empty() ? "application/octet-stream" : type);
  }
  w.Headers().Set("Accept-Ranges", "bytes");
  byteRange range{0, size};
  int status = 200;
  if (auto h = r.HeaderValue("Range");
      !h.empty() && (r.Method() == "GET" || r.Method() == "HEAD")) {
    switch (parseRange(h, size, range)) {
      case rangeKind::kNone:
        range = {0, size};
        break;
      case rangeKind::kUnsatisfiable:
        w.Headers().Set("Content-Range", fmt::format("bytes */{}", size));
        Error(w, "invalid range: failed to overlap", 416);
        return;
      case rangeKind::kOne:
        status = 206;
        w.Headers().Set("Content-Range", fmt::format("bytes {}-{}/{}", range.start,
                                                     range.start + range.length - 1, size));
        break;
    }
  }
  w.Headers().Set("Content-Length", std::to_string(range.length));
  w.WriteHeader(status);
  std::string buf(kChunkBytes, '\0');
  int64_t at = range.start, left = range.length;
  while (left > 0) {
    // pread takes its offset from at, so a short read just moves at and left by the bytes received
    // and the loop goes on from there.
    const ssize_t n =
        ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, kChunkBytes)), at);
    if (n < 0 && errno == EINTR) continue;
    // The head is out: a failure or a file cut short can only end the
    // connection early, which the client sees against the length.
    if (n <= 0) return;
    if (w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    if (w.Flush()) return;
    at += n;
    left -= n;
  }
}

}  // namespace tw::http
