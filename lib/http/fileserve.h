// Serving a file from disk as an HTTP answer: its modification time as
// "Last-Modified" and for conditional requests, one byte range, the type by
// extension when the handler set none. Also the HTTP date parser and the
// table of types by extension the asset server falls back on. Stateless;
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "http/request.h"
#include "http/response.h"

namespace tw::http {

// An HTTP date in any of the three forms a client may send (RFC 1123,
// RFC 850, asctime), read as UTC.
base::Result<base::Time> ParseDate(std::string_view text);

// The content type of a file extension (".gif"), "" for an unknown one.
std::string TypeByExtension(std::string_view ext);

// Answers r with the regular file at path: 304 when "If-Modified-Since"
// is not before the file's time (to the second), 412 when
// "If-Unmodified-Since" is, 206 with "Content-Range" for one satisfiable
// range of "bytes=", 416 for an unsatisfiable one, else 200 with the whole
// file (several ranges are answered whole). A file that cannot be opened
// or read before anything was sent answers 404 or 500 in plain text; the
// body streams through Flush, so a large file is never held in memory.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path);

}  // namespace tw::http
