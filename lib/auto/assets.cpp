/*
 * Slices the program's one asset blob into an owning map: Assets hands the table from guiFiles to
 * Copy, which leaves the members compressed, and a caller passes a member to Gunzip to get the
 * file back.
 */
#include "auto/assets.h"

#include <zlib.h>

#include "auto/table.h"

namespace tw::auto_ {

namespace internal {

AssetMap Copy(const EmbeddedTable& t) {
  AssetMap m;
  for (size_t i = 0; i < t.count; i++) {
    const auto& e = t.entries[i];
    // The explicit size keeps NUL bytes, which compressed data may hold.
    m.emplace(e.key, std::string(reinterpret_cast<const char*>(t.blob) + e.offset, e.size));
  }
  return m;
}

}  // namespace internal

AssetMap Assets() { return internal::Copy(internal::guiFiles()); }

base::Time GenerationTime() {
  return base::Time::Unix(internal::guiFiles().generationTime, 0).UTC();
}

base::Result<std::string> Gunzip(std::string_view gz) {
  z_stream z{};
  // 15 window bits plus 32: a gzip or zlib wrapper, detected.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return base::Fail(base::NewError("gunzip: init failed"));
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  char buf[16384];
  int rc = Z_OK;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) {
      // Another member may follow.
      if (z.avail_in == 0) break;
      // Leaves next_in and avail_in alone, so reading goes on where this member ended; trailing
      // bytes that start no member fail the call.
      inflateReset(&z);
      continue;
    }
    // Cut-off input ends here too: inflate, unable to progress, returns Z_BUF_ERROR and sets no
    // message.
    if (rc != Z_OK) break;
  }
  std::string msg = z.msg ? z.msg : "unexpected end of data";
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Fail(base::NewError("gunzip: " + msg));
  return out;
}

}  // namespace tw::auto_
