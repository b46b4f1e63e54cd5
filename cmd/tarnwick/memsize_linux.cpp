// The machine's total memory, from the kernel's memory summary.
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/quote.h"
#include "usage_report.h"

namespace tw::tarnwick {

namespace {

// For a file without a first line.
constexpr std::string_view kParseError1 = "/proc/meminfo parse error 1";
// For a first line that is not three words ending in kB.
constexpr std::string_view kParseError2 = "/proc/meminfo parse error 2";

}  // namespace

// Reads only the first line and takes its second word as the number, without checking the label:
// "MemTotal: 16384 kB" gives 16384 * 1024 = 16777216 bytes.
base::Result<int64_t> memorySize(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail(base::SysError("open " + path, errno));
  std::string line;
  if (!std::getline(in, line)) return base::Fail(base::NewError(std::string(kParseError1)));

  std::istringstream words(line);
  std::vector<std::string> fields;
  for (std::string w; words >> w;) fields.push_back(std::move(w));
  if (fields.size() != 3 || fields[2] != "kB") {
    return base::Fail(base::NewError(std::string(kParseError2)));
  }

  const std::string& num = fields[1];
  std::string_view digits = num;
  // from_chars accepts a minus sign but no plus, so a leading plus is dropped first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t kb = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), kb);
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return base::Fail(base::NewError(fmt::format("parsing {}: invalid syntax", base::Quote(num))));
  }
  // The largest count that can still be multiplied by 1024 without overflow. A number too big for
  // int64_t is reported by from_chars through ec and leaves kb at 0, so both tests are needed.
  constexpr int64_t kMaxKB = std::numeric_limits<int64_t>::max() / 1024;
  if (ec == std::errc::result_out_of_range || kb > kMaxKB || kb < -kMaxKB) {
    return base::Fail(
        base::NewError(fmt::format("parsing {}: value out of range", base::Quote(num))));
  }
  return kb * 1024;
}

}  // namespace tw::tarnwick
