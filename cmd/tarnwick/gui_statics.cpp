#include "gui_statics.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>

#include "base/format.h"
#include "gui.h"
#include "gui_browse.h"
#include "http/fileserve.h"
#include "http/mux.h"
#include "logging.h"
#include "twgui.h"

namespace tw::tarnwick {

namespace {

// A joined answer is compressed for speed, not size.
constexpr int kConcatGzipLevel = 1;
// The piece of an override file copied at a time.
constexpr size_t kCopyChunkBytes = 64 * 1024;

// Whether path names a file that can be served: it exists and is no
// directory (links followed).
bool isServableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A name taken from a request may reach the disk only without ".."
// elements and NUL bytes.
bool safeForDisk(std::string_view name) {
  // The path goes to stat as a C string, which ends at a NUL: without this test the name checked
  // and the name opened could differ.
  if (name.find('\0') != std::string_view::npos) return false;
  // Only a whole element counts, so "a/../b" is refused and "a..b" passes. The <= makes the loop
  // look at the piece after the last slash too, even when it is empty.
  for (size_t at = 0; at <= name.size();) {
    size_t slash = name.find('/', at);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(at, slash - at) == "..") return false;
    at = slash + 1;
  }
  return true;
}

bool acceptsGzip(const http::Request& r) {
  return r.HeaderValue("Accept-Encoding").find("gzip") != std::string::npos;
}

// Copies the file into w; the open failure otherwise.
base::Error sendFile(http::ResponseWriter& w, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::NewError("open " + path + ": " + std::strerror(errno));
  std::string buf(kCopyChunkBytes, '\0');
  // The last, short read sets the stream's end and fail bits but still leaves its bytes in buf.
  // They are written by gcount before the loop tests the stream again.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) {
      if (auto err = w.Write(std::string_view(buf.data(), static_cast<size_t>(in.gcount())))) {
        return err;
      }
    }
  }
  return {};
}

}  // namespace

std::string mimeTypeForFile(std::string_view file) {
  const auto slash = file.rfind('/');
  const auto dot = file.rfind('.');
  // A dot before the last slash belongs to a directory: "dir.d/file" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  const std::string_view ext = file.substr(dot);
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".htm" || ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "application/javascript; charset=utf-8";
  if (ext == ".json") return "application/json; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml; charset=utf-8";
  if (ext == ".ttf") return "application/x-font-ttf";
  if (ext == ".woff") return "application/x-font-woff";
  // The comparisons above keep case, so "a.JS" misses ".js" and ends up here.
  return http::TypeByExtension(ext);
}

staticsServer::staticsServer(std::string theme, std::string assetDir, auto_::AssetMap assets,
                             base::Time generated)
    : assetDir_(std::move(assetDir)),
      assets_(std::move(assets)),
      generated_(generated.UTC()),
      etag_(std::to_string(generated_.UnixSec())),
      lastModified_(http::FormatDate(generated_)),
      theme_(std::move(theme)) {
  // Keeps a theme found both in the table and on disk from being listed twice.
  std::set<std::string> seen;
  for (const auto& [key, _] : assets_) {
    // The key "dark/assets/a.js" gives "dark".
    std::string t = key.substr(0, key.find('/'));
    if (seen.insert(t).second) availableThemes_.push_back(std::move(t));
  }
  if (!assetDir_.empty()) {
    // A directory that can't be listed adds no themes and is no error.
    for (auto& d : dirNames(assetDir_).value_or(std::vector<std::string>{})) {
      if (seen.insert(d).second) availableThemes_.push_back(std::move(d));
    }
  }
}

std::shared_ptr<staticsServer> newStaticsServer(std::string theme, std::string assetDir) {
  return std::make_shared<staticsServer>(std::move(theme), std::move(assetDir), auto_::Assets(),
                                         auto_::GenerationTime());
}

std::string staticsServer::String() const {
  return fmt::format("staticsServer@{}", static_cast<const void*>(this));
}

void staticsServer::setTheme(std::string theme) {
  std::unique_lock lk(mut_);
  theme_ = std::move(theme);
}

std::string staticsServer::theme() const {
  std::string t;
  {
    // Held for the copy only; the checks below work on t, so setTheme isn't kept waiting.
    std::shared_lock lk(mut_);
    t = theme_;
  }
  // The explicit length 2 puts the NUL into the set; from the bare literal the view would end
  // before it.
  if (t.empty() || t == "." || t == ".." ||
      t.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::string(kDefaultTheme);
  }
  return t;
}

void staticsServer::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The first "?" starts the query, so the pair shows only in the whole URI and never in the path.
  if (r.RequestURI().find("??") != std::string::npos) return serverConcatAsset(w, r);
  if (r.Path() == "/themes.json") return serveThemes(w, r);
  serveAsset(w, r);
}

void staticsServer::serveThemes(http::ResponseWriter& w, http::Request&) {
  sendJSON(w, nlohmann::json{{"themes", availableThemes_}});
}

void staticsServer::serveAsset(http::ResponseWriter& w, http::Request& r) {
  // Set before the lookup, so override files carry it as well as table entries.
  w.Headers().Set("Cache-Control", "no-cache, must-revalidate");
  // Drops the leading slash. An empty path must not reach substr(1), which would throw.
  std::string name = r.Path().substr(r.Path().empty() ? 0 : 1);
  if (name.empty()) name = "index.html";
  const std::string theme = this->theme();
  const bool disk = !assetDir_.empty() && safeForDisk(name);
  auto serveDisk = [&](const std::string& path) {
    if (auto t = mimeTypeForFile(name); !t.empty()) w.Headers().Set("Content-Type", t);
    http::ServeFile(w, r, path);
  };

  // An override file returns here, before the table's tag and date are set: they say nothing about
  // a file on disk.
  if (disk) {
    if (std::string p = assetDir_ + "/" + theme + "/" + name; isServableFile(p)) {
      return serveDisk(p);
    }
  }
  auto it = assets_.find(theme + "/" + name);
  if (it == assets_.end()) {
    if (disk) {
      if (std::string p = assetDir_ + "/" + std::string(kDefaultTheme) + "/" + name;
          isServableFile(p)) {
        return serveDisk(p);
      }
    }
    it = assets_.find(std::string(kDefaultTheme) + "/" + name);
    if (it == assets_.end()) return http::NotFound(w, r);
  }

  w.Headers().Set("Last-Modified", lastModified_);
  w.Headers().Set("Etag", etag_);
  // Compared in whole seconds, and an equal time counts as unchanged. A date that can't be parsed
  // leaves the decision to the tag below.
  if (auto ims = http::ParseDate(r.HeaderValue("If-Modified-Since"));
      ims && generated_.UnixSec() <= ims->UnixSec()) {
    w.WriteHeader(304);
    return;
  }
  // The tag is searched for as a substring, so the quoted, weak and listed forms of the number
  // match as well.
  if (auto inm = r.HeaderValue("If-None-Match"); !inm.empty() && inm.find(etag_) != inm.npos) {
    w.WriteHeader(304);
    return;
  }
  if (auto t = mimeTypeForFile(name); !t.empty()) w.Headers().Set("Content-Type", t);
  // The table holds gzip members, so these clients get the stored bytes untouched; the others cost
  // an unpacking per request.
  if (acceptsGzip(r)) {
    w.Headers().Set("Content-Encoding", "gzip");
    (void)w.Write(it->second);
    return;
  }
  auto plain = auto_::Gunzip(it->second);
  if (!plain) {
    // The table is made by the build from files it compressed itself.
    base::Bug("asset " + it->first + " is not gzip data: " + plain.error().Text());
  }
  (void)w.Write(*plain);
}

// Same lookup order as serveAsset. typed is shared by all names of one answer and turns true with
// the first file written, after which the content type is settled.
bool staticsServer::concatOne(http::ResponseWriter& w, const std::string& theme,
                              const std::string& dir, const std::string& name, bool& typed) {
  const bool disk = !assetDir_.empty() && safeForDisk(dir + name);
  auto fromDisk = [&](const std::string& path, bool setType) {
    if (setType && !typed) {
      if (auto t = mimeTypeForFile(name); !t.empty()) w.Headers().Set("Content-Type", t);
    }
    if (auto err = sendFile(w, path)) {
      mainLogger().Infof("gui request {} error {}", path, err);
      return false;
    }
    typed = true;
    return true;
  };
  auto fromTable = [&](const std::string& key) {
    auto it = assets_.find(key);
    if (it == assets_.end()) return false;
    // Unpacked even for gzip clients: out compresses the whole answer as one stream, and a stored
    // member inside it would be packed twice.
    auto plain = auto_::Gunzip(it->second);
    if (!plain) base::Bug("asset " + key + " is not gzip data: " + plain.error().Text());
    (void)w.Write(*plain);
    typed = true;
    return true;
  };

  if (disk) {
    if (std::string p = assetDir_ + "/" + theme + "/" + dir + name; isServableFile(p)) {
      return fromDisk(p, true);
    }
  }
  if (fromTable(theme + "/" + dir + name)) return true;
  if (disk) {
    if (std::string p = assetDir_ + "/" + std::string(kDefaultTheme) + "/" + dir + name;
        isServableFile(p)) {
      // A default override file never sets the type, but it still ends the choice of one.
      return fromDisk(p, false);
    }
  }
  const std::string key = std::string(kDefaultTheme) + "/" + dir + name;
  if (fromTable(key)) return true;
  mainLogger().Infof("gui request {} error not found", key);
  return false;
}

void staticsServer::serverConcatAsset(http::ResponseWriter& w, http::Request& r) {
  const std::string dir = r.Path().substr(r.Path().empty() ? 0 : 1);
  const std::string theme = this->theme();
  std::string_view query = r.RawQuery();
  if (query.starts_with('?')) query.remove_prefix(1);
  if (query.empty()) return http::NotFound(w, r);
  std::vector<std::string> names;
  // Splitting yields at least one name, which names.front() below relies on.
  for (size_t at = 0; at <= query.size();) {
    size_t comma = query.find(',', at);
    if (comma == std::string_view::npos) comma = query.size();
    names.emplace_back(query.substr(at, comma - at));
    at = comma + 1;
  }
  if (auto t = mimeTypeForFile(names.front()); !t.empty()) w.Headers().Set("Content-Type", t);

  std::unique_ptr<gzipResponseWriter> gz;
  http::ResponseWriter* out = &w;
  if (acceptsGzip(r)) {
    w.Headers().Set("Content-Encoding", "gzip");
    gz = std::make_unique<gzipResponseWriter>(w, kConcatGzipLevel);
    out = gz.get();
  }
  bool typed = false;  // something was written: the type stays
  bool served = false;
  // |= has no short circuit, so names after a found one are still written.
  for (const auto& name : names) served |= concatOne(*out, theme, dir, name, typed);
  // The not-found text goes to w directly and uncompressed, so the encoding announced above has to
  // go first.
  if (!served) {
    w.Headers().Del("Content-Encoding");
    http::NotFound(w, r);
    return;
  }
  // Close finishes the gzip stream; without it the client would get a truncated one.
  if (gz) (void)gz->Close();
}

}  // namespace tw::tarnwick
