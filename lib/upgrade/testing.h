// Test support: release archives built in memory, signed with a key pair
// made at run time. Tests only.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/platform.h"
#include "signature/testing.h"
#include "upgrade/upgrade_common.h"

namespace tw::upgrade::testing {

struct Entry {
  std::string name;
  std::string data;
  // The size the header declares, when other than the data's; the entry is
  // then filled with zeros up to it.
  std::optional<int64_t> declaredSize;
};

enum class Format { kTarGz, kTar, kZip };

inline std::string MakeArchive(const std::vector<Entry>& entries, Format format = Format::kTarGz) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            &archive_write_free);
  if (format == Format::kZip) {
    archive_write_set_format_zip(a.get());
  } else {
    archive_write_set_format_pax_restricted(a.get());
    if (format == Format::kTarGz) archive_write_add_filter_gzip(a.get());
  }
  archive_write_set_bytes_in_last_block(a.get(), 1);
  auto write = [](archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a.get(), &out, nullptr, write, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error("archive_write_open");
  }
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> h(archive_entry_new(),
                                                                    &archive_entry_free);
    archive_entry_set_pathname(h.get(), e.name.c_str());
    archive_entry_set_filetype(h.get(), AE_IFREG);
    archive_entry_set_perm(h.get(), 0755);
    archive_entry_set_size(h.get(), e.declaredSize.value_or(static_cast<int64_t>(e.data.size())));
    if (archive_write_header(a.get(), h.get()) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(a.get()));
    }
    archive_write_data(a.get(), e.data.data(), e.data.size());
    archive_write_finish_entry(a.get());
  }
  archive_write_close(a.get());
  return out;
}

// The asset name of a release of this system.
inline std::string AssetName(const std::string& tag) {
  return "tarnwick-linux-" + std::string(base::Arch()) + "-" + tag + ".tar.gz";
}

// A gzip-compressed tar with the program at the top level and its
// signature under archiveName.
inline std::string SignedArchive(const signature::testing::KeyPair& key,
                                 const std::string& archiveName, const std::string& program) {
  return MakeArchive({{.name = "tarnwick", .data = program},
                      {.name = "release.sig", .data = key.Sign(archiveName + "\n" + program)}});
}

// A release of this system whose one asset is at url.
inline Release ReleaseAt(const std::string& tag, const std::string& url) {
  return Release{.Tag = tag, .Assets = {{.URL = url, .Name = AssetName(tag)}}};
}

}  // namespace tw::upgrade::testing
