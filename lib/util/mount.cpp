#include "util/mount.h"

#include <charconv>

#include "base/format.h"
#include "util/utils.h"
#include "util/utils_internal.h"

namespace tw::util::mount {

namespace {

constexpr int kFields = 6;
// Reads of the table after the first until two agree.
constexpr int kReadAttempts = 3;

base::Result<int64_t> number(const std::string& s) {
  int64_t n = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') b++;
  auto [end, ec] = std::from_chars(b, e, n);
  if (ec == std::errc::result_out_of_range) {
    return base::Fail(base::NewError("parsing \"" + s + "\": value out of range"));
  }
  if (b == e || ec != std::errc() || end != e) {
    return base::Fail(base::NewError("parsing \"" + s + "\": invalid syntax"));
  }
  return n;
}

}  // namespace

base::Result<std::vector<MountPoint>> Parse(std::string_view content) {
  std::vector<MountPoint> out;
  size_t at = 0;
  while (at <= content.size()) {
    size_t nl = content.find('\n', at);
    if (nl == std::string_view::npos) nl = content.size();
    std::string_view line = content.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) continue;
    auto f = Fields(line);
    if (f.size() != kFields) {
      return base::Fail(base::NewError(fmt::format(
          "wrong number of fields (expected {}, got {}): {}", kFields, f.size(), line)));
    }
    MountPoint m{.Device = f[0], .Path = f[1], .Type = f[2]};
    for (size_t from = 0; from <= f[3].size();) {
      size_t comma = f[3].find(',', from);
      if (comma == std::string::npos) comma = f[3].size();
      m.Opts.push_back(f[3].substr(from, comma - from));
      from = comma + 1;
    }
    auto freq = number(f[4]);
    if (!freq) return base::Fail(freq.error());
    auto pass = number(f[5]);
    if (!pass) return base::Fail(pass.error());
    m.Freq = *freq;
    m.Pass = *pass;
    out.push_back(std::move(m));
  }
  return out;
}

namespace internal {

base::Result<std::vector<MountPoint>> List(const std::string& path,
                                           const util::internal::FileReader& read) {
  auto content = util::internal::ConsistentRead(path, kReadAttempts, read);
  if (!content) return base::Fail(content.error());
  return Parse(*content);
}

}  // namespace internal

base::Result<std::vector<MountPoint>> List() {
  return internal::List("/proc/mounts", [](const std::string& p) { return util::ReadFile(p); });
}

}  // namespace tw::util::mount
