// Release archives come from the release server, or whoever stands in for
// it. The input is the downloaded body: a gzip-compressed tar whose program
// entry is written out (never outside the program's directory, never past
// the size bound, whatever its path, size or link) and then installed only
// when its signature checks out. Whatever the body, the upgrade leaves no
// file of its own behind: a refused program is removed, an accepted one
// renamed into place (here, only recorded).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "release_key.h"
#include "upgrade/upgrade_supported.h"

using namespace tw;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr char kURL[] = "https://example.org/tarnwick-linux-amd64-v1.2.3.tar.gz";

// Hands out the input as the download.
class BodyFetcher final : public upgrade::Fetcher {
 public:
  explicit BodyFetcher(std::string_view body) : body_(body) {}
  base::Result<upgrade::Response> Get(const std::string&, const std::vector<upgrade::Header>&,
                                      size_t) override {
    return upgrade::Response{.status = 200, .statusLine = "200 OK", .body = std::string(body_)};
  }

 private:
  std::string_view body_;
};

// Removes and changes modes for real; the program itself is never touched:
// the final rename only removes the new file and records that it came.
class RecordingOps final : public upgrade::ReplaceOps {
 public:
  base::Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return base::SysError("remove " + path, errno);
    return {};
  }
  base::Error Link(const std::string&, const std::string&) override { return {}; }
  base::Error Copy(const std::string&, const std::string&) override { return {}; }
  base::Error Chmod(const std::string& path, mode_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) return base::SysError("chmod " + path, errno);
    return {};
  }
  base::Error Rename(const std::string& from, const std::string&) override {
    installed = true;
    return Remove(from);
  }
  base::Error SyncDir(const std::string&) override { return {}; }
  bool installed = false;
};

// A directory in memory holding the program the upgrade would replace.
std::string programDir() {
  char tmpl[] = "/dev/shm/tw-fuzz-upgrade-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  static std::string dir = tmpl;
  std::atexit([] { std::filesystem::remove_all(dir); });
  std::ofstream(dir + "/tarnwick") << "the old program";
  return dir;
}

size_t entries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) n++;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::DefaultLogger().SetOutput([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = programDir();
  BodyFetcher fetcher({reinterpret_cast<const char*>(data), size});
  RecordingOps ops;
  upgrade::Installer installer(
      fetcher, {.runningVersion = "v1.2.0",
                .publicKeyPEM = std::string(kPublicKey),
                .programPath = [] { return base::Result<std::string>(dir + "/tarnwick"); },
                .ops = &ops});
  const base::Error err = installer.ToURL(kURL);
  check(ops.installed == !err);
  check(entries(dir) == 1);  // the old program alone
  return 0;
}
