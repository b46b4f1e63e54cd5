// Simple versioning: keeps the newest `keep` versions of each file in
// ".tarnwick/Archive", tagged with the file's own modification time.
// Borrows the folder's filesystem (shared). Holds no lock: Archive may run
// from several runner threads at once; renames are serialised process-wide.
#pragma once

#include <memory>
#include <string>

#include "fs/filesystem.h"
#include "versioner/versioner.h"

namespace tw::versioner {

class Simple final : public Versioner {
 public:
  // Versions kept per file when "keep" is missing, not a decimal number or
  // negative.
  static constexpr int64_t kDefaultKeep = 5;

  // keep must be 0 or more.
  Simple(std::shared_ptr<fs::Filesystem> folderFs, int64_t keep);
  Simple(const Simple&) = delete;
  Simple& operator=(const Simple&) = delete;

  base::Error Archive(std::string_view path) override;

  int64_t keep() const { return keep_; }
  // The record for the "instantiated" debug line.
  std::string describe() const;

 private:
  // Set at construction.
  const std::shared_ptr<fs::Filesystem> fs_;
  const int64_t keep_;
};

// Reads "keep" from params.
std::shared_ptr<Simple> NewSimple(const std::string& folderID,
                                  std::shared_ptr<fs::Filesystem> folderFs, const Params& params);

}  // namespace tw::versioner
