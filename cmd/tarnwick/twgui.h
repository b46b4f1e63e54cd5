// The GUI's own helpers beside the general REST API: the gzip response
// writer of joined assets, and the file-system tests and storage places of
// the folder picker. Stateless unless noted; any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.h"
#include "util/mount.h"

namespace tw::tarnwick {

// A response writer that compresses its body into another one as one gzip
// member. Headers and status act on the other writer; Close ends the
// member. Used by one thread.
class gzipResponseWriter final : public http::ResponseWriter {
 public:
  gzipResponseWriter(http::ResponseWriter& w, int level);
  ~gzipResponseWriter() override;
  gzipResponseWriter(const gzipResponseWriter&) = delete;
  gzipResponseWriter& operator=(const gzipResponseWriter&) = delete;

  http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  base::Error Write(std::string_view data) override;
  base::Error Flush() override;
  int Status() const override { return w_.Status(); }
  int64_t BytesWritten() const override { return w_.BytesWritten(); }
  // Finishes the member; writes nothing when nothing was written.
  base::Error Close();

 private:
  base::Error deflateInto(int flush);

  http::ResponseWriter& w_;
  struct zstate;
  std::unique_ptr<zstate> z_;
  bool wrote_ = false;
  bool closed_ = false;
};

// One storage place of the folder picker.
struct storagePlace {
  std::string path;
  std::string title;
};

// Whether the entry can be stat'ed (links followed); any error is false.
bool twFileExists(const std::string& path);
// Whether the path is a directory (a link to one included) whose entries
// can be listed.
bool twFolderReadable(const std::string& path);

// What the storage places are made from: a prefix put before every path
// that is examined (the root of a test tree; "" on the machine), and the
// mount table as List gives it.
struct storageProbe {
  std::string rootPrefix;
  std::function<base::Result<std::vector<util::mount::MountPoint>>()> mounts;
};

// The machine's storage places: readable fixed candidates in their order
// (the "/extdisks" ones when it exists), then the read-write mounts of a
// device path whose type is not exactly "fuse" and whose mount point is
// readable. A mount table that cannot be read leaves the candidates alone.
std::vector<storagePlace> probeFileStorePaths(const storageProbe& p);

}  // namespace tw::tarnwick
