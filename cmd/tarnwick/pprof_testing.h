// Reads our pprof files back with libprotobuf, from the schema in the
// tests' data, as an independent check of the encoder.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "profile.pb.h"

namespace tw::tarnwick::testutil {

// The gunzipped and parsed profile; nullopt when either step fails.
inline std::optional<perftools::profiles::Profile> decodePprof(const std::string& gz) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  std::string raw;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  char buf[16384];
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    raw.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  perftools::profiles::Profile p;
  if (!p.ParseFromString(raw)) return std::nullopt;
  return p;
}

// The function names of each sample's stack, innermost first.
inline std::vector<std::vector<std::string>> sampleFunctions(
    const perftools::profiles::Profile& p) {
  std::vector<std::vector<std::string>> out;
  auto str = [&](int64_t i) {
    return i >= 0 && i < p.string_table_size() ? p.string_table(i) : "";
  };
  for (const auto& s : p.sample()) {
    auto& names = out.emplace_back();
    for (uint64_t id : s.location_id()) {
      for (const auto& loc : p.location()) {
        if (loc.id() != id) continue;
        for (const auto& line : loc.line()) {
          for (const auto& fn : p.function()) {
            if (fn.id() == line.function_id()) names.push_back(str(fn.name()));
          }
        }
      }
    }
  }
  return out;
}

}  // namespace tw::tarnwick::testutil
